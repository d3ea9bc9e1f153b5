# Checks that a guide shows a source file whole, as one fenced code block:
# cmake -DDOC=guide.md -DSOURCE=file.c -DLANG=c -P check_doc_example.cmake
file(READ ${DOC} doc)
file(READ ${SOURCE} source)
string(FIND "${doc}" "```${LANG}\n${source}```\n" at)
if(at EQUAL -1)
  get_filename_component(name ${SOURCE} NAME)
  message(FATAL_ERROR "${DOC} does not show ${name} as it stands; copy the file into its code block")
endif()
