// The mode of files the user saves where they chose.
#pragma once

#include <sys/types.h>

namespace veltrin::files {

// The mode of a file the user saves where they chose (an issued copy, a
// whole-archive package, a journal workbook): 0666 reduced by the process's
// umask, as any program's saved file is. Read without changing the umask
// (other threads create files meanwhile); 0600 when it cannot be read.
mode_t SavedFileMode();

}  // namespace veltrin::files
