// Local path rules: which server paths may be written into a destination,
// how a path is shown in messages, and the dotted-names folder that keeps
// names ending in "." (which Windows cannot hold).
//
// A destination may be a Windows share, a FAT or exFAT disk, or be copied to
// Windows later, and one destination must read the same whatever built it:
// every Windows name rule applies here too. Relative paths stay "/"-separated.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace veltrin::backup {

// The service folder directly in the destination, its restore note and the
// tree of stored dotted paths inside it.
inline constexpr std::string_view kDottedFolder = "Veltrin-Dotted-Names";
inline constexpr std::string_view kRestoreName = "RESTORE.txt";
inline constexpr std::string_view kDottedFiles = "files";

// The prefix of a run's transient names in the destination root: staging
// folders (prefix + 26 base32 characters) and temporary ZIPs (the same +
// ".zip"). Such a name, in any letter case, is never a server path's first
// element, so settling a destination never removes a listed file.
inline constexpr std::string_view kTransientPrefix = ".veltrin-backup-";

// RESTORE.txt, byte for byte.
extern const std::string_view kRestoreNote;

inline constexpr size_t kMaxPathBytes = 4096;
// The longest name an element may have on the destination's file systems.
inline constexpr size_t kMaxNameBytes = 255;

// The relative path of a server path inside the destination, or "недопустимый
// путь %s: <reason>" naming the first rule the path breaks.
Result<std::string> localPath(std::string_view serverPath);

// The path in double quotes with escapes; a path over 512 bytes is shortened
// to its first 192 bytes, "…" and its last 320 bytes, the cuts moved to the
// starts of characters.
std::string describePath(std::string_view path);

// A reserved Windows device name: CON, PRN, AUX, NUL, CONIN$, CONOUT$, COM1-9,
// LPT1-9 and COM/LPT with ¹ ² ³, in any letter case, before the first "." and
// without trailing spaces.
bool windowsDevice(std::string_view element);

// An element of the path ends in ".".
bool hasFinalDot(std::string_view path);

}  // namespace veltrin::backup
