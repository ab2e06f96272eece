// Included first in every C++ file that clang compiles (the sanitizer builds).
// libstdc++ 12's std::stable_sort and std::inplace_merge call its own std::get_temporary_buffer,
// which it marks deprecated in C++17; clang reports that use at the header's line in every file
// that sorts stably, while GCC does not. Clang files a diagnostic under the pragmas in force at
// its location, so reading the header here with the warning off silences exactly that use and
// keeps -Wdeprecated-declarations for everything else.
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Wdeprecated-declarations"
#include <bits/stl_tempbuf.h>
#pragma clang diagnostic pop
