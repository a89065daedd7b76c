# share-publish's command line, through the built program: --help and -h describe the line it
# writes with the members it writes; --budget-ms is an option with "=" or a space, before or
# after the files, "--" ends the options; an unknown option, a wrong budget and no file exit 2
# with one line on stderr; a file that cannot be read gets its error line, the others are
# written, and the exit status is 1.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
# A public link: kept by a reading of the text, withheld by a check with no time to read it.
file(WRITE ${WORK_DIR}/a.md "# A\n\nSee [the site](https://example.com/).\n")
file(WRITE ${WORK_DIR}/b.md "plain words\n")
set(kept "See [the site](https://example.com/).")

function(run)
  execute_process(COMMAND ${SHARE_PUBLISH} ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
  set(out "${out}" PARENT_SCOPE)
  set(err "${err}" PARENT_SCOPE)
  set(rc "${rc}" PARENT_SCOPE)
endfunction()

function(fail what)
  message(FATAL_ERROR "share-publish ${what}\nexit: ${rc}\nstdout: ${out}\nstderr: ${err}")
endfunction()

# The members of a JSON object, in order.
function(members_of json variable)
  string(JSON count LENGTH "${json}")
  set(names "")
  math(EXPR last "${count} - 1")
  foreach(k RANGE ${last})
    string(JSON name MEMBER "${json}" ${k})
    list(APPEND names ${name})
  endforeach()
  set(${variable} "${names}" PARENT_SCOPE)
endfunction()

# The lines written, one per file.
function(lines_of variable)
  string(REGEX REPLACE "\n$" "" body "${out}")
  string(REPLACE ";" "\\;" body "${body}")
  string(REPLACE "\n" ";" lines "${body}")
  set(${variable} "${lines}" PARENT_SCOPE)
endfunction()

# --help and -h: the usage on stdout, exit 0, with the members of each kind of line as the tool
# writes them.
run(--help)
if(NOT rc EQUAL 0 OR NOT out MATCHES "^usage: share-publish " OR NOT err STREQUAL "")
  fail("--help")
endif()
set(help "${out}")
run(-h)
if(NOT rc EQUAL 0 OR NOT out STREQUAL help)
  fail("-h")
endif()
string(REGEX MATCH "\n  ({\"file\":FILE,\"blocks\"[^\n]*})\n" published_line "${help}")
string(REGEX MATCH "\n  ({\"file\":FILE,\"error\"[^\n]*})\n" error_line "${help}")
if(published_line STREQUAL "" OR error_line STREQUAL "")
  fail("--help shows no line of each kind")
endif()
foreach(kind published error)
  string(REGEX REPLACE "^\n  |\n$" "" shown "${${kind}_line}")
  string(REGEX REPLACE ":(FILE|N|\"[^\"]*\"|\\[\\.\\.\\.\\])" ":0" shown "${shown}")
  members_of("${shown}" shown_${kind})
endforeach()
run(a.md missing.md)
lines_of(lines)
list(GET lines 0 line)
members_of("${line}" written_published)
list(GET lines 1 line)
members_of("${line}" written_error)
if(NOT shown_published STREQUAL written_published OR NOT shown_error STREQUAL written_error)
  fail("--help shows ${shown_published} and ${shown_error}, writes ${written_published} and ${written_error}")
endif()

# The product's budget reads the link and keeps it; --budget-ms=0, however it is written and
# wherever it stands, leaves no time to read it.
run(a.md)
lines_of(lines)
list(LENGTH lines count)
string(JSON published GET "${out}" published)
if(NOT rc EQUAL 0 OR NOT count EQUAL 1 OR NOT published MATCHES "\\[the site\\]")
  fail("a.md")
endif()
foreach(words "--budget-ms=0;a.md" "--budget-ms;0;a.md" "a.md;--budget-ms;0" "a.md;--budget-ms=0")
  run(${words})
  lines_of(lines)
  list(LENGTH lines count)
  string(JSON file GET "${out}" file)
  string(JSON published GET "${out}" published)
  if(NOT rc EQUAL 0 OR NOT count EQUAL 1 OR NOT file STREQUAL "a.md"
     OR published MATCHES "\\[the site\\]" OR NOT err STREQUAL "")
    fail("${words}")
  endif()
endforeach()

# After "--", every word is a file; "-" is standard input.
run(b.md -- --budget-ms=0 -h)
lines_of(lines)
list(LENGTH lines count)
list(GET lines 1 second)
string(JSON second_file GET "${second}" file)
string(JSON second_error GET "${second}" error)
if(NOT rc EQUAL 1 OR NOT count EQUAL 3 OR NOT second_file STREQUAL "--budget-ms=0")
  fail("b.md -- --budget-ms=0 -h")
endif()
execute_process(COMMAND ${SHARE_PUBLISH} - INPUT_FILE ${WORK_DIR}/b.md
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
string(JSON published GET "${out}" published)
if(NOT rc EQUAL 0 OR NOT published STREQUAL "# Notes\n\nplain words\n")
  fail("- (standard input)")
endif()

# Wrong command lines: exit 2, one line on stderr, nothing on stdout.
foreach(words "--frobnicate;a.md" "-x;a.md" "a.md;--budget" "--budget-ms" "a.md;--budget-ms"
              "--budget-ms=;a.md" "--budget-ms=abc;a.md" "--budget-ms=-5;a.md"
              "--budget-ms=1.5;a.md" "--budget-ms;-5;a.md" "--budget-ms=99999999999999999;a.md"
              "" "--")
  run(${words})
  string(REGEX MATCHALL "\n" ends "${err}")
  list(LENGTH ends err_lines)
  if(NOT rc EQUAL 2 OR NOT out STREQUAL "" OR NOT err_lines EQUAL 1
     OR NOT err MATCHES "^share-publish: ")
    fail("'${words}'")
  endif()
endforeach()

# A file that cannot be read: its error line, in its place; the others written; exit 1.
run(a.md missing.md b.md)
lines_of(lines)
list(LENGTH lines count)
set(files "")
foreach(line IN LISTS lines)
  string(JSON file GET "${line}" file)
  list(APPEND files ${file})
endforeach()
list(GET lines 1 second)
string(JSON error GET "${second}" error)
list(GET lines 2 third)
string(JSON published GET "${third}" published)
if(NOT rc EQUAL 1 OR NOT count EQUAL 3 OR NOT files STREQUAL "a.md;missing.md;b.md"
   OR error STREQUAL "" OR NOT published STREQUAL "# Notes\n\nplain words\n")
  fail("a.md missing.md b.md")
endif()
