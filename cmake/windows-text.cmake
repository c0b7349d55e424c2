# Writes a text file for the Windows zip, with CR LF line ends:
#   cmake -DIN=file -DOUT=file -DVERSION=x.y.z [-DMANUAL=ON] -P windows-text.cmake
# With MANUAL, IN is a manual page, rendered as plain text by groff in its
# Windows words (the register W set: see doc/unclash.1.in).
if(MANUAL)
  execute_process(COMMAND groff -t -man -Tascii -P-cbou -rW1 ${IN}
                  OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  if(failed)
    message(FATAL_ERROR "groff could not render ${IN}")
  endif()
else()
  file(READ ${IN} text)
endif()
string(REPLACE "@PROJECT_VERSION@" "${VERSION}" text "${text}")
string(REPLACE "\n" "\r\n" text "${text}")
file(WRITE ${OUT} "${text}")
