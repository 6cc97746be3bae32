// The bound methods of the storage editions, one table a service: the App's
// own (bindings.cpp), the BackupService's (backup_bindings.cpp) and the
// archive's (archive_bindings.cpp). All are bound under one prefix, so each
// full name the pages call is "veltrin/storage/internal/storage.App.<Name>";
// a table tells how many arguments each method takes and how they are
// decoded (leniently: keys outside a record are ignored). Handlers that take
// a context get the host's, which ends with the window loop.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "shell/bindings.hpp"
#include "storage/app.hpp"

namespace veltrin::storage {

inline constexpr std::string_view kAppMethodPrefix = "veltrin/storage/internal/storage.App.";

// A method bound on a `Service`.
template <typename Service>
struct boundMethod {
  std::string_view name;  // after the prefix
  size_t arguments;
  // The arguments, exactly `arguments` of them; the JSON text of the result.
  std::function<Result<std::string>(Service& service, const Context& ctx, const json::Array& args)> call;
};

// The methods bound on the App itself (those that span both services), on
// its backup service and on its archive service.
const std::vector<boundMethod<App>>& appMethods();
const std::vector<boundMethod<BackupService>>& backupMethods();
const std::vector<boundMethod<ArchiveService>>& archiveMethods();

// The name of every bound method, all tables.
std::vector<std::string_view> boundMethodNames();

// Binds every method of every table to `app` (or its service) under its
// full name.
void BindApp(shell::Bindings& bindings, std::shared_ptr<App> app);

}  // namespace veltrin::storage
