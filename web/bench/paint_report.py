#!/usr/bin/python3
"""The first-paint table and strips from paint.mjs's frames.

    paint_report.py WORK_DIR

For every format and rate: the first paint (any part of the picture shown),
the first full frame (every row shown), each sharpening (a frame at least
1 dB closer to the final one than the last listed) and the final picture.
Writes WORK_DIR/paint.md and WORK_DIR/strip-RATE.png.
"""
import json
import os
import sys

import numpy as np
from PIL import Image, ImageDraw

work = sys.argv[1]
runs = json.load(open(os.path.join(work, 'frames.json')))


def load(run, frame, size=(512, 512)):
    im = Image.open(os.path.join(run['dir'], frame['file'])).convert('RGB')
    # Frames from before the viewport settled come at other sizes.
    if im.size != size:
        im = im.resize(size)
    return np.asarray(im, dtype=np.int16)


def unpainted(px):
    # The page's magenta, allowing for the screencast's JPEG.
    return (px[..., 0] > 200) & (px[..., 1] < 60) & (px[..., 2] > 200)


def psnr(a, b):
    mse = float(np.mean((a - b) ** 2))
    return 99.0 if mse == 0 else 10 * np.log10(255 * 255 / mse)


rows, strips = [], {}
for run in runs:
    frames = run['frames']
    pics = [load(run, f) for f in frames]
    final = pics[-1]
    # A blank page (before the styles) is no paint of the picture.
    shown = [0.0 if float(p.std()) < 1 else 1 - float(np.mean(unpainted(p))) for p in pics]
    quality = [psnr(p, final) for p in pics]
    first = next((i for i, s in enumerate(shown) if s > 0.005), None)
    full = next((i for i, s in enumerate(shown) if s > 0.995), None)
    done = next((i for i, q in enumerate(quality) if q >= 45), len(pics) - 1)
    steps = []
    if full is not None:
        last = -1.0
        for i in range(full, done + 1):
            if quality[i] >= last + 1:
                steps.append(i)
                last = quality[i]
    ms = lambda i: frames[i]['ms'] if i is not None else None
    rows.append({'format': run['format'], 'rate': run['rate'], 'bytes': run['bytes'], 'first': ms(first),
                 'full': ms(full), 'steps': [(ms(i), quality[i]) for i in steps], 'final': ms(done)})
    picks = sorted({i for i in [first, full, *steps[:4], done] if i is not None})
    strips.setdefault(run['rate'], []).append((run['format'], [(frames[i]['ms'], pics[i], quality[i]) for i in picks]))

names = {'zel': 'ZEL <zel-image>', 'jpg': 'JPEG progressive', 'webp': 'WebP'}
with open(os.path.join(work, 'paint.md'), 'w') as out:
    out.write('| Rate | Format | Bytes | First paint (ms) | First full frame (ms) | Sharpenings (ms: dB to final) | Final (ms) |\n')
    out.write('|---|---|---|---|---|---|---|\n')
    for r in rows:
        steps = ', '.join(f'{t}: {q:.1f}' for t, q in r['steps'][:8]) + (' …' if len(r['steps']) > 8 else '')
        out.write(f"| {r['rate'] // 1000} KB/s | {names.get(r['format'], r['format'])} | {r['bytes']} | "
                  f"{r['first']} | {r['full']} | {steps} | {r['final']} |\n")

T = 160
for rate, lines in strips.items():
    width = 130 + T * max(len(p) for _, p in lines)
    sheet = Image.new('RGB', (width, len(lines) * (T + 18) + 4), 'white')
    draw = ImageDraw.Draw(sheet)
    for y, (fmt, picks) in enumerate(lines):
        top = y * (T + 18) + 2
        draw.text((4, top + T // 2), names.get(fmt, fmt), fill='black')
        for x, (t, px, q) in enumerate(picks):
            thumb = Image.fromarray(px.astype(np.uint8)).resize((T - 4, T - 4))
            sheet.paste(thumb, (130 + x * T, top))
            draw.text((130 + x * T, top + T - 2), f'{t} ms, {q:.0f} dB', fill='black')
    sheet.save(os.path.join(work, f'strip-{rate}.png'))
print(open(os.path.join(work, 'paint.md')).read())
