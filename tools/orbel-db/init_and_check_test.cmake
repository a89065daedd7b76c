# `orbel-db init` creates a database at schema 30 and `orbel-db check` finds it sound; a file
# that is not a database fails the check.
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})

execute_process(COMMAND ${ORBEL_DB} init ${WORK_DIR}/w.sqlite3
  OUTPUT_VARIABLE out RESULT_VARIABLE rc)
if(NOT rc EQUAL 0 OR NOT out STREQUAL "30\n")
  message(FATAL_ERROR "init: exit ${rc}, output '${out}'")
endif()

execute_process(COMMAND ${ORBEL_DB} check ${WORK_DIR}/w.sqlite3
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "check of a new database: exit ${rc}\n${out}${err}")
endif()

file(WRITE ${WORK_DIR}/not-a-db.sqlite3 "this is not a database file, just some text\n")
execute_process(COMMAND ${ORBEL_DB} check ${WORK_DIR}/not-a-db.sqlite3
  OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc)
if(rc EQUAL 0)
  message(FATAL_ERROR "check of a text file passed")
endif()

execute_process(COMMAND ${ORBEL_DB} frobnicate OUTPUT_QUIET ERROR_QUIET RESULT_VARIABLE rc)
if(NOT rc EQUAL 2)
  message(FATAL_ERROR "unknown command: exit ${rc}, expected 2")
endif()
