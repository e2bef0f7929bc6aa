# Glyph masks and distance fields of this system's text beside FreeType's own renderers,
# and text scenes beside Cairo.
add_executable(text_bench text_bench.cpp)
target_link_libraries(text_bench PRIVATE kiv kiv_text kiv_text_msdf PkgConfig::FREETYPE
                                         PkgConfig::CAIRO benchmark::benchmark)
