# cmake -DINPUT=<script.js> -DOUTPUT=<file.cpp> -P embed_script.cmake
# Writes bv::browser::page_tools_script() returning the script's text as a raw literal.
file(READ ${INPUT} body)
string(FIND "${body}" ")BVJS\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "${INPUT} contains the literal's closing delimiter")
endif()
set(text "// Generated from ${INPUT}; edit the script, not this file.\n#include \"web/browser/page_tools.hpp\"\n\nnamespace bv::browser {\n\nstd::string_view page_tools_script() {\n  static constexpr std::string_view kScript = R\"BVJS(${body})BVJS\";\n  return kScript;\n}\n\n}  // namespace bv::browser\n")
file(WRITE ${OUTPUT}.tmp "${text}")
file(COPY_FILE ${OUTPUT}.tmp ${OUTPUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUTPUT}.tmp)
