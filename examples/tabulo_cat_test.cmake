# Runs tabulo-cat (CAT) on CSV files, a piped workbook and piped text, and
# compares its standard output with what each case must print.
#   cmake -DCAT=... -DDATA=tests/data -DWORK=dir -P tabulo_cat_test.cmake
set(_failures 0)

function(run_cat name expected_var)
  cmake_parse_arguments(A "" "INPUT" "ARGS" ${ARGN})
  if(A_INPUT)
    execute_process(COMMAND ${CAT} ${A_ARGS} INPUT_FILE ${A_INPUT}
                    OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
  else()
    execute_process(COMMAND ${CAT} ${A_ARGS} OUTPUT_VARIABLE out RESULT_VARIABLE rc ERROR_QUIET)
  endif()
  if(NOT rc EQUAL 0 OR NOT out STREQUAL "${${expected_var}}")
    message(SEND_ERROR "${name}: exit ${rc}, printed:\n${out}\nexpected:\n${${expected_var}}")
  endif()
endfunction()

# The CSV fixtures in columns: the dialect is sniffed for .csv, the tab of
# .tsv as well; line breaks and tabs inside cells print as spaces.
set(rows "id\tname\tnote\n1\tplain\tno quotes\n2\tcomma, inside\ta \"quoted\" word\n3\tline break\tcrlf  inside\n4\t\tempty before\n5\t'apostrophe'\ttab inside\n6\tТест\tünïcödé €\n")
run_cat("semicolon.csv" rows ARGS ${DATA}/csv/semicolon.csv)
run_cat("tab.tsv" rows ARGS ${DATA}/csv/tab.tsv)
# Double-quoted cells holding commas keep their commas, in a tab file named
# .csv and in a file of one column.
set(quoted_tab "1\tABBOTT, AMELIA\tMEBANE\n2\tBAKER, JO\tDURHAM\n")
run_cat("quoted_tab.csv" quoted_tab ARGS ${DATA}/csv/quoted_tab.csv)
set(quoted_one_column "Dec 8, 2022\nSep 26, 2022\nAug 31, 2022\n")
run_cat("quoted_one_column.csv" quoted_one_column ARGS ${DATA}/csv/quoted_one_column.csv)

# A piped workbook prints what the path form prints.
execute_process(COMMAND ${CAT} ${DATA}/sample/sample.xlsx OUTPUT_VARIABLE by_path RESULT_VARIABLE rc
                ERROR_QUIET)
if(NOT rc EQUAL 0 OR by_path STREQUAL "")
  message(SEND_ERROR "sample.xlsx by path: exit ${rc}")
endif()
run_cat("- < sample.xlsx" by_path ARGS - INPUT ${DATA}/sample/sample.xlsx)

# Piped text is comma-separated CSV.
file(MAKE_DIRECTORY ${WORK})
file(WRITE ${WORK}/ab.csv "a,b\n")
set(ab "a\tb\n")
run_cat("printf 'a,b\\n' | tabulo-cat -" ab ARGS - INPUT ${WORK}/ab.csv)
