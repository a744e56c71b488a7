# report_case(TEST STATUS N COMMAND args... [CONTAINS words...] [LACKS words...]): a test that
# runs the command (checker/tests/run-check) and passes when it exits N, its output holds
# each of CONTAINS and none of LACKS.
function(report_case test)
  cmake_parse_arguments(PARSE_ARGV 1 case "" STATUS "COMMAND;CONTAINS;LACKS")
  set(words "")
  foreach(word IN LISTS case_CONTAINS)
    list(APPEND words --contains ${word})
  endforeach()
  foreach(word IN LISTS case_LACKS)
    list(APPEND words --lacks ${word})
  endforeach()
  add_test(NAME ${test} COMMAND ${PROJECT_SOURCE_DIR}/checker/tests/run-check --status ${case_STATUS} ${words}
           -- ${case_COMMAND})
endfunction()
