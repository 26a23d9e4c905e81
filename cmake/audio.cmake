# _audio: decoders, encoders, tags, resampling and level measurement.
find_package(PkgConfig REQUIRED)
pkg_check_modules(ORVANE_AUDIO_DEPS REQUIRED IMPORTED_TARGET
  libavformat libavcodec libavutil libswresample taglib soxr sndfile flac libmpg123)

file(GLOB_RECURSE ORVANE_AUDIO_SRC CONFIGURE_DEPENDS src/audio/*.cpp)
file(GLOB ORVANE_AUDIO_MODULE_SRC CONFIGURE_DEPENDS src/orvane_audio/*.cpp)
if(ORVANE_AUDIO_SRC)
  add_library(orvane_audio_native STATIC ${ORVANE_AUDIO_SRC})
  target_include_directories(orvane_audio_native PUBLIC ${CMAKE_SOURCE_DIR}/src)
  target_link_libraries(orvane_audio_native PUBLIC orvane_threadpool PkgConfig::ORVANE_AUDIO_DEPS)
endif()
if(ORVANE_AUDIO_MODULE_SRC)
  pybind11_add_module(_audio MODULE ${ORVANE_AUDIO_MODULE_SRC})
  target_link_libraries(_audio PRIVATE orvane_audio_native)
  orvane_module(_audio)
endif()
