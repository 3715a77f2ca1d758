# The codec's sources, one per stage: the one list that every build of the
# library (the native libraries, the WebAssembly module) compiles.
set(WV_SOURCE_NAMES
  util.cpp
  parallel.cpp
  dsp.cpp
  bitstream.cpp
  transform.cpp
  layout.cpp
  analysis.cpp
  analysis_kernels.cpp
  allocation.cpp
  encoder.cpp
  decoder.cpp
  decoder_kernels.cpp
  pixels.cpp
  zel.cpp
  zel_layout.cpp
  zel_schedule.cpp
  zel_progressive.cpp
  zel_formats.cpp
  zel_encode.cpp
  rdo.cpp
  rate_control.cpp)
# WebAssembly's SIMD variants (empty without -msimd128).
if(EMSCRIPTEN)
  list(APPEND WV_SOURCE_NAMES transform_simd128.cpp decoder_simd128.cpp pixels_simd128.cpp
    colour_simd128.cpp layout_simd128.cpp)
endif()
