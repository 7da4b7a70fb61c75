# cmake -DNM=nm -DMODULE=Radikon...so -P CheckSnowballLinked.cmake: fails when the
# module leaves any of libstemmer's symbols (sb_*) undefined.
execute_process(COMMAND "${NM}" -u "${MODULE}" OUTPUT_VARIABLE undefined RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "${NM} -u ${MODULE} failed")
endif()
# GNU nm prints "U name" lines; Apple's prints the bare names, with C's leading underscore.
string(REGEX MATCHALL "[ \n]_?sb_[A-Za-z0-9_]+" missing "\n${undefined}")
if(missing)
  string(REGEX REPLACE "[ \n]_?" " " missing "${missing}")
  message(FATAL_ERROR "${MODULE} leaves libstemmer's symbols undefined:${missing}. The C and "
    "C++ compilers' link-time optimisation objects may not be readable by the linker.")
endif()
