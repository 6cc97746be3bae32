// Reconciliation of the laboratory's addresses with the FGIS reference
// directories: the country, and the FIAS address objects and houses found
// level by level, written back to the laboratory server as one record per
// address.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace veltrin::quillon {

// One laboratory address as the server returns it.
struct fiasAddressSource {
  json::Object City;
  json::Object Street;
  json::Object House;
};

// The record written back for one address; every member is always written.
struct fiasAddressResult {
  std::string Date;     // "dup": the job's local date, YYYY-MM-DD
  json::Value Country;  // the country row, its "id" as text
  json::Value Region;   // the region row or null
  json::Value District;
  json::Value City;
  json::Value Locality;
  json::Value Street;
  json::Value House;
  std::string Full;        // "fullAddress"
  json::Value Postcode;    // as received, or the empty text
  json::Value Unique;      // "uniqueAddress": as received, a free-form text, or null
  int64_t Actual = 0;      // 99 free-form, 1 house with a postcode, 0 otherwise
  std::string settlement;  // the settlement's type and name when FIAS has no row (not written)

  // Fills "fullAddress", "postcode", "uniqueAddress" and "actual".
  void format(const fiasAddressSource& source);
};

// The job's date, both ways it is written.
struct fiasDate {
  std::string iso;     // YYYY-MM-DD
  std::string dotted;  // DD.MM.YYYY
};
// Today in local time (Moment::Now, so a ScopedClock sets it).
fiasDate fiasToday();

// The string itself or a number's decimal text; empty for anything else.
std::string fiasText(const json::Value* value);
// "shortname offname" of an address object.
std::string fiasName(const json::Value& row);
// The first row whose "id" text equals the wanted id's text; none when the
// wanted id is not true.
std::optional<json::Value> fiasMatch(const json::Array& rows, const json::Value* wanted);
// A filter of a FIAS query.
json::Value fiasFilter(std::string_view name, std::string_view operation, json::Value value);

inline constexpr std::string_view errNoAddressList = "Не передан список адресов";
inline constexpr std::string_view errNoAddresses = "Не удалось получить информацию по адресам";
inline constexpr std::string_view errNoCountry = "Не удалось получить сведения о стране из ФГИС";
inline constexpr std::string_view errFiasList = "Не удалось получить сведения об адресах из ФГИС";
inline constexpr std::string_view errAddressesNotSaved = "КЛАДР по ФГИС не обновлен";

}  // namespace veltrin::quillon

template <>
struct veltrin::json::Record<veltrin::quillon::fiasAddressSource> {
  using T = veltrin::quillon::fiasAddressSource;
  static constexpr auto fields =
      std::tuple{Field{"city", &T::City}, Field{"street", &T::Street}, Field{"house", &T::House}};
};

template <>
struct veltrin::json::Record<veltrin::quillon::fiasAddressResult> {
  using T = veltrin::quillon::fiasAddressResult;
  static constexpr auto fields = std::tuple{
      Field{"dup", &T::Date},
      Field{"idCodeOksm", &T::Country},
      Field{"idSubject", &T::Region},
      Field{"idDistrict", &T::District},
      Field{"idCity", &T::City},
      Field{"idLocality", &T::Locality},
      Field{"idStreet", &T::Street},
      Field{"idHouse", &T::House},
      Field{"fullAddress", &T::Full},
      Field{"postcode", &T::Postcode},
      Field{"uniqueAddress", &T::Unique},
      Field{"actual", &T::Actual},
  };
};
