// The bound methods of App, one table: each full name the pages call
// ("veltrin/storage/internal/storage.App.<Name>"), how many arguments it
// takes and how they are decoded (leniently: keys outside a record are
// ignored). Handlers that take a context get the host's, which ends with
// the window loop.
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

struct appMethod {
  std::string_view name;  // after the prefix
  size_t arguments;
  // The arguments, exactly `arguments` of them; the JSON text of the result.
  std::function<Result<std::string>(App& app, const Context& ctx, const json::Array& args)> call;
};

// Every bound method of App.
const std::vector<appMethod>& appMethods();

// `methods` followed by the archive methods (archive_bindings.cpp).
std::vector<appMethod> withArchiveMethods(std::vector<appMethod> methods);

// Binds every method of the table to `app` under its full name.
void BindApp(shell::Bindings& bindings, std::shared_ptr<App> app);

}  // namespace veltrin::storage
