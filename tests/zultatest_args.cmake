# ZULTATest's command line, run as a user runs it: a bad or repeated
# argument is refused before anything runs, with a line naming it and exit 2;
# several test= run together, in one summary; the catalogue gives each
# category one heading.
#   cmake -DZULTATEST=path -DWORK_DIR=folder -P zultatest_args.cmake

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR}/out)
file(WRITE ${WORK_DIR}/afile "")

function(run out_var err_var rc_var)
  execute_process(COMMAND ${ZULTATEST} ${ARGN} WORKING_DIRECTORY ${WORK_DIR}
    OUTPUT_VARIABLE out ERROR_VARIABLE err RESULT_VARIABLE rc TIMEOUT 300)
  set(${out_var} "${out}" PARENT_SCOPE)
  set(${err_var} "${err}" PARENT_SCOPE)
  set(${rc_var} "${rc}" PARENT_SCOPE)
endfunction()

# Refused: the arguments (separated by blanks) and what the line says.
set(refused
  "retries=x|ZULTATest: retries=x: retries must be a whole number from 0 to 100"
  "retries=-1|ZULTATest: retries=-1: retries must be a whole number from 0 to 100"
  "retries=99999999999|ZULTATest: retries=99999999999: retries must be a whole number from 0 to 100"
  "retries=101|ZULTATest: retries=101: retries must be a whole number"
  "retries=|ZULTATest: retries=: retries must be a whole number"
  "retries=2x|ZULTATest: retries=2x: retries must be a whole number"
  "test=|ZULTATest: test=: names no test"
  "test=base64 test=|ZULTATest: test=: names no test"
  "outdir=/nonexistent/x|ZULTATest: outdir=/nonexistent/x: the folder cannot be used: No such file or directory"
  "outdir=${WORK_DIR}/afile|: the folder is not a folder"
  "outdir=|ZULTATest: outdir=: the folder names no folder"
  "output=|ZULTATest: output=: names no file"
  "compare=|ZULTATest: compare=: names no file"
  "retries=1 retries=1|ZULTATest: retries=1: retries= is given twice"
  "outdir=out RETRIES=0 Outdir=out|ZULTATest: Outdir=out: outdir= is given twice"
  "output=a.json output=b.json|ZULTATest: output=b.json: output= is given twice"
  "compare=a.json compare=a.json|ZULTATest: compare=a.json: compare= is given twice"
  "verbose verbose|ZULTATest: verbose: verbose is given twice"
  "verbose -v|ZULTATest: -v: verbose is given twice"
  "nojson NOJSON|ZULTATest: NOJSON: nojson is given twice"
  "list list|ZULTATest: list: list is given twice"
  "--list -l|ZULTATest: -l: list is given twice"
  "test=base64 test=math test=base64|ZULTATest: test=base64: this test is named twice"
  "test=base64 test=BASE64|ZULTATest: test=BASE64: this test is named twice"
  "test=zulta test=zulta|ZULTATest: test=zulta: this test is named twice"
  "test=base64 test=nope|ZULTATest: no test named 'nope'"
  "bogus|ZULTATest: unknown argument 'bogus'")
set(failures "")
foreach(case IN LISTS refused)
  string(FIND "${case}" "|" bar)
  string(SUBSTRING "${case}" 0 ${bar} line)
  math(EXPR bar "${bar} + 1")
  string(SUBSTRING "${case}" ${bar} -1 said)
  separate_arguments(args UNIX_COMMAND "${line}")
  run(out err rc ${args})
  string(FIND "${err}" "${said}" at)
  if(NOT rc EQUAL 2 OR at EQUAL -1 OR out MATCHES "Running")
    string(APPEND failures "\n'${line}': exit ${rc} (2 expected), standard error:\n${err}\n"
      "standard output:\n${out}\n(expected the line '${said}', nothing run)")
  endif()
endforeach()

# Two tests named: both run, in one summary and one results file.
run(out err rc test=base64 test=math retries=0 outdir=out)
if(NOT rc EQUAL 0 OR NOT out MATCHES "\\[ PASS \\] base64 " OR NOT out MATCHES "\\[ PASS \\] math "
   OR NOT out MATCHES "ZULTA tests: 2 passed, 0 failed, 2 total" OR NOT EXISTS ${WORK_DIR}/out/zulta_perf_latest.json)
  string(APPEND failures "\ntest=base64 test=math: exit ${rc}, both should pass in one run with "
    "out/zulta_perf_latest.json written:\n${out}\n${err}")
endif()
# The bounds of retries= are taken.
run(out err rc test=base64 retries=100 nojson)
if(NOT rc EQUAL 0 OR NOT out MATCHES "ZULTA tests: 1 passed, 0 failed, 1 total")
  string(APPEND failures "\ntest=base64 retries=100: exit ${rc}:\n${out}\n${err}")
endif()

# The catalogue: one heading per category.
run(out err rc list)
string(REGEX MATCHALL "\n  \\[[a-z]+\\]\n" headings "${out}")
list(LENGTH headings count)
set(unique ${headings})
list(REMOVE_DUPLICATES unique)
list(LENGTH unique unique_count)
if(NOT rc EQUAL 0 OR count EQUAL 0 OR NOT count EQUAL unique_count)
  string(APPEND failures "\nlist: ${count} headings, ${unique_count} categories:\n${out}")
endif()

if(failures)
  message(FATAL_ERROR "ZULTATest's arguments:${failures}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
