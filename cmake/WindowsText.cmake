# Writes a text file for the Windows package with CR LF line ends: IN as it is, or with GROFF the
# manual page IN rendered as plain ASCII text (no bold, underline or escape sequences).
#   cmake -DIN=<file> -DOUT=<file> [-DGROFF=<groff>] -P WindowsText.cmake

if(GROFF)
  execute_process(COMMAND "${GROFF}" -man -Tascii -P-cbou "${IN}"
                  OUTPUT_VARIABLE text ERROR_VARIABLE err RESULT_VARIABLE rc)
  if(NOT rc EQUAL 0 OR NOT err STREQUAL "")
    message(FATAL_ERROR "groff on ${IN} (exit ${rc}) wrote:\n${err}")
  endif()
else()
  file(READ "${IN}" text)
endif()
string(REPLACE "\r\n" "\n" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE "${OUT}" "${text}")
