# Turns a text file into a C++ source defining `extern const char* const fg_frame_source`.
file(READ "${IN}" content)
set(delim "fgtext")
file(WRITE "${OUT}" "extern const char* const fg_frame_source;\nconst char* const fg_frame_source = R\"${delim}(${content})${delim}\";\n")
