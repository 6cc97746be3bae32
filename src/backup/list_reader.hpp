// The reader of the server's file list ("backup.json"): a JSON array of entry
// objects, read as a stream. Every entry is checked and handed to a callback
// as soon as its object closes (the contents of a folder before the folder),
// so nothing the size of the list is ever held: the tokenizer sees at most
// 64 KiB past its position, and nesting is limited.
//
// Entry object: "path" (string), "size" and "mtime" (integers, kept as their
// decimal text and parsed as signed 64-bit), "is_dir" (boolean), "children"
// (array of entries whose parent path is this entry's path); other members
// are skipped.
#pragma once

#include <cstddef>
#include <functional>
#include <span>

#include "backup/file_item.hpp"
#include "core/context.hpp"
#include "core/error.hpp"

namespace veltrin::backup {

// "неверный формат списка файлов Harbrix Sync"
extern const Error errList;
// "слишком длинное поле списка Harbrix Sync": a token, or the gap before it,
// needs more than 64 KiB.
extern const Error errListField;
// "слишком глубокая вложенность списка Harbrix Sync": more than 256 levels of
// "children".
extern const Error errListDepth;

// Receives one entry of the list and whether it is a folder.
using entryCallback = std::function<Status(const fileItem& item, bool isDir)>;

// Reads the whole list from `src`, calling `fn` for every entry. An error of
// the list or of the callback comes back wrapped in "чтение списка Harbrix Sync";
// the source is not read any further once the context has ended.
Status readList(const Context& ctx, const ByteSource& src, const entryCallback& fn);

}  // namespace veltrin::backup
