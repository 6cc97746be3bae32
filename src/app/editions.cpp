/*
 * Looks editions up by exact name in a constant table, so a returned pointer stays valid for the
 * whole process.
 */
#include "app/editions.hpp"

#include <array>

namespace veltrin::app {
namespace {

// Initialisers follow Edition's field order: swapping two string_view fields there would still
// compile and silently swap values here.
constexpr std::array<Edition, 3> kEditions{{
    {EditionKind::backup, "backup", "Veltrin Резервное копирование", "Резервное копирование Veltrin", "/",
     "ru.veltrin.backup", "VELTRIN_STORAGE_PROFILE"},
    {EditionKind::archive, "archive", "Veltrin Архив", "Электронный архив Veltrin", "/", "ru.veltrin.archive",
     "VELTRIN_STORAGE_PROFILE"},
    {EditionKind::quillon, "quillon", "Veltrin Quillon Legacy", "Обмен данными Veltrin и ФГИС ФСА", "/quillon.html",
     "ru.veltrin.quillon", "VELTRIN_QUILLON_PROFILE"},
}};

}  // namespace

const Edition* FindEdition(std::string_view name) {
  for (const Edition& e : kEditions) {
    if (e.name == name) return &e;
  }
  return nullptr;
}

}  // namespace veltrin::app
