// Writing the INI configuration file: a document as file text, with CR LF line ends and
// aligned "=". Putting the text in a file is the caller's (the program replaces its
// configuration file safely); the library touches no file.
// Thread-safety: the functions keep no state and only read the document; they must not run
// while another thread changes it or looks a key up in it (a look-up may rebuild an index).
// Ownership: the caller owns the document; the text is returned by value.
#pragma once

#include <string>

#include "inifile/inifile.h"

namespace inifile {

// The document as file text. Every name and value is written so that it reads back as
// itself: as the plain rules choose where that works, else enclosed in backquotes or in
// three double quotes. A text that no way of writing carries (a value with a backquote and
// three double quotes both before its last LF; an empty name, or one with a LF or white
// space at an end; the name "-" of a key that is not auto-numbered, since "-" reads as the
// next auto-number however it is enclosed) is written as the plain rules choose. Section
// names must be non-empty and hold no LF. Auto-numbered keys are written as "-" while they
// come in order (#1, #2, ... within the section), by name otherwise.
std::string Text(const Document& doc);

}  // namespace inifile
