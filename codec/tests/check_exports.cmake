# Compares the dynamic symbols that libwavelet.so defines with the C interface.
set(expected
  bit_close bit_open bit_read bit_read1 bit_write bit_write0
  wv_calc_psnr wv_done_channel wv_done_channel_settings wv_done_decode_channels
  wv_encode_channels wv_init_channel wv_init_decode_channels wv_init_multi_channels
  wv_log2i wv_mse_to_psnr wv_psnr_to_mse wv_read_header wv_rgb_to_ycbcr wv_ycbcr_to_rgb
  zel_decode zel_decode_options_init zel_decoder_append zel_decoder_create
  zel_decoder_destroy zel_decoder_info zel_decoder_picture zel_decoder_size
  zel_encode zel_encode_options_init zel_free zel_picture_free zel_quality_psnr zel_read_info zel_read_layout zel_layout_free
  zel_decoded_shape zel_decode_into
  zel_status_text zel_version)

execute_process(COMMAND ${NM} -D --defined-only ${LIB}
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "nm failed on ${LIB}")
endif()

set(found "")
string(REPLACE "\n" ";" lines "${out}")
foreach(line IN LISTS lines)
  # "address type name"; only code and data symbols count.
  if(line MATCHES "^[0-9a-fA-F]* +[TDBRVW] +([^ @]+)")
    list(APPEND found ${CMAKE_MATCH_1})
  endif()
endforeach()
list(REMOVE_ITEM found _init _fini)
list(SORT found)
list(REMOVE_DUPLICATES found)
list(SORT expected)

if(NOT found STREQUAL expected)
  set(extra ${found})
  list(REMOVE_ITEM extra ${expected})
  set(missing ${expected})
  if(found)
    list(REMOVE_ITEM missing ${found})
  endif()
  message(FATAL_ERROR "exports differ\n  missing: ${missing}\n  unexpected: ${extra}")
endif()
message(STATUS "exports: ${found}")
