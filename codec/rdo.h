// The effort encoder's choices: every detail coefficient's coded magnitude
// picked under one Lagrangian slope (weighted squared error + slope x bits),
// over all blocks of all channels at once.  The format leaves these values
// to the encoder; the decoder reads whatever magnitudes it is given.
// Nothing here is exported from libwavelet.so.
#ifndef WAVELET_RDO_H
#define WAVELET_RDO_H

#include <cstdint>
#include <vector>

#include "internal.h"

// How hard the search works, from the effort level 1..9.
struct wv_rdo_effort {
    double fill;       // a budget is full once this share of it is used
    int max_steps;     // exact size evaluations of a budget search
    bool compare_cut;  // also try a richer stream cut to the budget, keep the better
    bool try_raw;      // near lossless, also try the colour channels without YCbCr
    // Budgets (times the limit) whose defined quantisers the choices also fill.
    double richer[3];
    int richer_count;
    bool richer_always;  // the free search's richer quantisers also where a defined one fills
    bool by_decoding;    // candidates compared by their decoded pictures, not the model
    // Budget (times the limit, 0: none) whose defined quantisers the choices
    // fit to the limit, ranked against the others by decoding: a little above
    // the limit they spend what the defined stream's plateau leaves.
    double defined_near;
    int budget_tries;  // budgets below a promise's best stream filled and measured
};
wv_rdo_effort wv_rdo_effort_of(int effort);

// The weighted squared error of one unit of coefficient error, by level
// (1 = finest) and orientation (0 horizontal, 1 vertical, 2 diagonal detail;
// 3 the lowest band), as the inverse 5/3 lifting spreads it over samples.
struct wv_synthesis_weights {
    double detail[wv_max_blocks + 1][3];
    double lowest[wv_max_blocks + 1];
    wv_synthesis_weights();
};

// One block's choice at a slope.
struct wv_rdo_choice {
    int quantiser = 0;
    int planes = 0;         // bit length of the largest chosen magnitude
    int64_t bits = 0;       // exact code length (after exact evaluation)
    double distortion = 0;  // weighted squared error of the chosen values
    double model_bits = 0;  // the rate model's (plain exact length + its changes)
    uint64_t key = 0;       // signature of the chosen values, for the length cache
};

// One magnitude's choice across the spread of slopes: c[0] below spread
// index t[0], c[1] up to t[1], c[2] from there (the choice only moves to
// cheaper values as the slope grows).
struct wv_rdo_spread {
    uint16_t c[3];
    uint16_t t[2];
};

// A block's choices at one slope and quantiser, ready to be applied to its
// coefficients in any pieces.
struct wv_rdo_plan {
    static constexpr uint32_t mixed = 1u << 31;
    int quantiser = 0, shift = 0, planes = 0;
    uint64_t key = 0;
    double distortion = 0;
    std::vector<wv_rdo_spread> choice[3];  // per orientation, per distinct magnitude
    std::vector<uint32_t> table;           // magnitude -> value sent, or mixed | index
    size_t span = 0;
};

// One analysed channel (cost tables for every quantiser: the analysis in
// mode 0 or -1) ready for choices at any slope.
class wv_rdo_channel {
public:
    // False on exhausted memory.
    bool init(const wv_channel *ch, const wv_synthesis_weights &w);
    const wv_channel *channel() const { return ch_; }
    int block_count() const { return ch_->block_count; }

    // The quantiser that plain values would take at slope lambda.
    int plain_quantiser(int b, double lambda) const;
    // The model's choice for block b at slope lambda (no exact length).
    // forced >= 0: at that quantiser.
    wv_rdo_choice choose(int b, double lambda, int forced = -1) const;
    // The choice and its plan (values unshifted, for counting); *known when
    // its length came from the cache of lengths seen before.
    wv_rdo_choice prepare(int b, double lambda, int forced, wv_rdo_plan &p, bool *known) const;
    // Coefficients [from, to) of block b as the plan sends them, into
    // out[0 ..); returns the largest magnitude written.
    int fill(int b, const wv_rdo_plan &p, int from, int to, int16_t *out) const;
    // The exact length of the plan's values (all of block b, whose largest
    // magnitude is `largest`), remembered.
    int64_t count_bits(int b, const wv_rdo_plan &p, const int16_t *quantised, int largest);
    // The exact length of the plan's values, counted elsewhere, remembered.
    void remember_bits(int b, const wv_rdo_plan &p, int64_t bits);
    // prepare, fill and count_bits in one.
    wv_rdo_choice evaluate(int b, double lambda, std::vector<int16_t> &scratch, int forced = -1);
    // The plan of a block b > 0 with coefficients (values shifted, as the
    // block code takes them), for fill.
    void applied_plan(int b, const wv_rdo_choice &c, double lambda, wv_rdo_plan &p) const
    {
        plan(b, c.quantiser, lambda, c.quantiser, p);
    }
    // The chosen coefficients of block b, as the block code takes them
    // (sign x magnitude << quantiser), into out[0 .. count).
    void apply(int b, const wv_rdo_choice &c, double lambda, int16_t *out) const;
    // Weighted squared error of block 0 (always coded without loss: 0) and
    // of everything dropped: for scaling a slope to a picture error.
    double samples() const { return samples_; }

private:
    struct values {  // one orientation's distinct magnitudes > 0
        std::vector<uint16_t> magnitude;
        std::vector<uint32_t> count;
        double weight = 0;
    };
    struct block_data {
        values v[3];
        std::vector<double> plain_error;  // by quantiser: plainly quantised
        int by_length[17] = {};           // coefficients by bit length of magnitude
        struct cached {
            uint64_t key;
            int64_t bits;
        };
        std::vector<cached> cache;
    };
    // The model at quantiser q: the prices of values by bit length (17),
    // the rate change against plain values, the plane count; returns the
    // weighted squared error.
    double decide(int b, int q, double lambda, double *price, double *rate_change, int *planes) const;
    void plan(int b, int q, double lambda, int shift, wv_rdo_plan &out) const;
    bool cached_bits(int b, uint64_t key, int64_t *bits) const;

    const wv_channel *ch_ = nullptr;
    std::vector<block_data> blocks_;
    double samples_ = 1;
};

#endif

// ---- rate control (rate_control.cpp) ----
#include <functional>

#include "zel.h"

// The stream of wv_encode_channels for these settings after the colour bit,
// channels coded on up to `threads` threads (zel_encode.cpp).
zel_status wv_zel_write_stream(int count, wv_channel_settings **settings, bool ycbcr, int threads, uint8_t **data,
                               size_t *size);

// The error a picture promise is measured by, on the decoded picture: the
// mean square error of all samples; with alpha (2 or 4 channels) the larger
// of the colour (or grey) channels' and alpha's own, so that alpha is coded
// at least as well as the promise and does not lift the colour's mean.
double wv_promise_mse(const zel_image *a, const zel_picture *b);

// A picture's channels as analysed for the effort encoder (cost tables for
// every quantiser), and how they were made.
struct wv_effort_set {
    int count = 0;
    wv_channel *const *channels = nullptr;
    bool ycbcr = false;
    int header_bits = 55;  // colour bit and header
};

struct wv_effort_job {
    const zel_image *in = nullptr;
    int effort = 5;
    int threads = 1;
    wv_effort_set set;
    // The same picture analysed without YCbCr, on first use; null when the
    // colour mode is the caller's choice, or on failure (see status).
    std::function<const wv_effort_set *(zel_status *status)> raw;
    // The length of that picture's lossless stream, before raw is asked
    // for (-1 after, or on failure: see status).
    std::function<int64_t(zel_status *status)> raw_finest;
    // Percent done (the caller's share), and whether to stop.
    std::function<bool(int percent)> progress;
    // The defined allocation's stream for a budget of detail bits (header
    // excluded): effort 0's bytes; ZEL_CANNOT_MEET_TARGET where none fits.
    // Unset: no such competitor.
    std::function<zel_status(int64_t budget, uint8_t **data, size_t *size)> defined;
    // The defined encoder's smallest stream keeping wv_promise_mse <= goal
    // (none: ZEL_OK and no data).
    std::function<zel_status(double goal, uint8_t **data, size_t *size)> defined_target;
};

// The stream of at most limit_bits bits (colour bit and header included):
// without loss where that fits, else filling the limit.
zel_status wv_effort_budget(const wv_effort_job &job, int64_t limit_bits, uint8_t **data, size_t *size);
// The smallest stream found whose decoded picture keeps wv_promise_mse <= goal.
zel_status wv_effort_target(const wv_effort_job &job, double goal, uint8_t **data, size_t *size);
