# Run by the build (cmake -P) after the page build: writes an assembler file that includes every
# file of the page's output folder with .incbin, and the C++ table that names them by path.
#   -DDIST=<page output folder> -DOUT=<folder for ui_files.S and ui_files.cpp>
# The assembler file carries a digest of the files' contents, so a changed page always changes
# it and the object is assembled again (.incbin itself is invisible to dependency scanning).
file(GLOB_RECURSE files LIST_DIRECTORIES false "${DIST}/*")
list(SORT files)
if(NOT files)
  message(FATAL_ERROR "the page build wrote no files into ${DIST}")
endif()
set(asm "  .section .rodata.sy_ui_files,\"a\",@progbits\n")
set(decls "")
set(table "")
set(digests "")
set(index 0)
foreach(file ${files})
  file(RELATIVE_PATH rel "${DIST}" "${file}")
  file(SHA256 "${file}" sum)
  string(APPEND digests "${rel} ${sum}\n")
  string(APPEND asm "  .balign 16\n  .globl sy_ui_file_${index}\nsy_ui_file_${index}:\n"
         "  .incbin \"${file}\"\n  .globl sy_ui_file_${index}_end\nsy_ui_file_${index}_end:\n"
         "  .byte 0\n")
  string(APPEND decls
         "extern \"C\" const unsigned char sy_ui_file_${index}[], sy_ui_file_${index}_end[];\n")
  string(APPEND table "      {\"/${rel}\", {sy_ui_file_${index}, sy_ui_file_${index}_end}},\n")
  math(EXPR index "${index} + 1")
endforeach()
string(SHA256 digest "${digests}")
string(APPEND asm "  .section .note.GNU-stack,\"\",@progbits\n")
set(asm "/* page files ${digest} */\n${asm}")
string(CONCAT cpp "// Generated from the page build by cmake/EmbedPageFiles.cmake.\n"
        "#include \"lib/app_config.h\"\n\n${decls}\nnamespace signalyard::lib {\n\n"
        "std::vector<shell::EmbeddedFile> embedded_files() {\n  return {\n${table}  };\n}\n\n"
        "}  // namespace signalyard::lib\n")
# Always written: the build runs this only after the page was rebuilt, and an output older
# than its inputs would make every later build run the page build again.
file(WRITE "${OUT}/ui_files.S" "${asm}")
file(WRITE "${OUT}/ui_files.cpp" "${cpp}")
