# Writes OUT, the C++ source of the HTML report's page (page.h), from the
# page's files in DIR:
#   page.html  the page, with three markers, each on a line of its own:
#              "@page.css@" and "@page.js@" stand for those files (the
#              marker's line is replaced by the file, which ends in a
#              newline), and "@DATA@" for the replay's data, which the
#              report writes between the two halves made here (kHead and
#              kTail).  "@TITLE@" is left for the report to fill in.
#   page.css, page.js  the page's style and script.
# The bytes are written as numbers, so that nothing in the files can end a
# C++ literal.  The report reads no file at run time.
#
#   cmake -DDIR=... -DOUT=... [-DSTAGE=compare] -P embed_page.cmake
# STAGE is the folder whose page it is (default: report): the source
# includes tools/tavrik/STAGE/page.h and is in tavrik::STAGE::page.
if(NOT STAGE)
	set(STAGE report)
endif()
foreach(name html css js)
	file(READ "${DIR}/page.${name}" ${name})
endforeach()

# Each marker once, alone on its line.
foreach(marker "@page.css@" "@page.js@" "@DATA@")
	string(FIND "${html}" "${marker}" first)
	string(FIND "${html}" "${marker}" last REVERSE)
	if(first EQUAL -1 OR NOT first EQUAL last)
		message(FATAL_ERROR "${DIR}/page.html: \"${marker}\" must appear exactly once")
	endif()
	string(FIND "${html}" "\n${marker}\n" alone)
	if(alone EQUAL -1)
		message(FATAL_ERROR "${DIR}/page.html: \"${marker}\" must be a line of its own")
	endif()
endforeach()
foreach(name css js)
	if(NOT "${${name}}" MATCHES "\n$")
		message(FATAL_ERROR "${DIR}/page.${name}: the file must end in a newline")
	endif()
	string(REPLACE "@page.${name}@\n" "${${name}}" html "${html}")
endforeach()

# The halves before and after the data.
string(FIND "${html}" "@DATA@" at)
string(SUBSTRING "${html}" 0 ${at} head)
string(LENGTH "@DATA@" marker_length)
math(EXPR at "${at} + ${marker_length}")
string(SUBSTRING "${html}" ${at} -1 tail)

# `text` as a C array's numbers, 24 a line.
function(bytes text out)
	string(HEX "${text}" hex)
	string(REGEX REPLACE "([0-9a-f][0-9a-f])" "0x\\1," hex "${hex}")
	string(REPEAT "0x..," 24 line)
	string(REGEX REPLACE "(${line})" "\\1\n\t" hex "${hex}")
	set(${out} "${hex}" PARENT_SCOPE)
endfunction()
bytes("${head}" head_bytes)
bytes("${tail}" tail_bytes)

file(WRITE "${OUT}" "// Made by tools/tavrik/report/embed_page.cmake from ${STAGE}/page.html, page.css
// and page.js: edit those.
#include \"tools/tavrik/${STAGE}/page.h\"

namespace tavrik::${STAGE}::page {

namespace {
constexpr char head_bytes[] = {
	${head_bytes}
};
constexpr char tail_bytes[] = {
	${tail_bytes}
};
} // namespace

constinit const std::string_view kHead{head_bytes, sizeof(head_bytes)};
constinit const std::string_view kTail{tail_bytes, sizeof(tail_bytes)};

} // namespace tavrik::${STAGE}::page
")
