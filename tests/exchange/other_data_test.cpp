// Verification and absence records: keys, the record reader, the fingerprint,
// the checks made before any request, and the verification edit form.
#include "exchange/other_data.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "quillon/message.hpp"
#include "quillon/session.hpp"

namespace veltrin::quillon {
namespace {

// EXPECT_TRUE marks the test failed but lets it go on, so a literal that does not decode yields a
// default value here instead of a dereferenced empty result.
json::Value Parse(std::string_view text) {
  auto v = decodeJSON(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(OtherKey, ReadsKindAndSignedNumber) {
  struct Case {
    std::string_view item;
    std::optional<std::pair<std::string, int64_t>> want;
  };
  // The number after the first dash must lie between 1 and 2147483647. A leading zero or a plus
  // sign is accepted, so "07" gives 7 and "+12" gives 12, while 2147483648 is one past the limit.
  // In "vocation--5" the second dash makes the number negative, and the bare 5 is refused because
  // a key has to be a JSON string.
  const Case cases[] = {
      {R"("vocation-7")", std::pair<std::string, int64_t>{"vocation", 7}},
      {R"("vocation-07")", std::pair<std::string, int64_t>{"vocation", 7}},
      {R"("verification-+12")", std::pair<std::string, int64_t>{"verification", 12}},
      {R"("verification-2147483647")", std::pair<std::string, int64_t>{"verification", 2147483647}},
      {R"("verification-2147483648")", std::nullopt},
      {R"("verification-0")", std::nullopt},
      {R"("vocation--5")", std::nullopt},
      {R"("absence-5")", std::nullopt},
      {R"("vocation-x")", std::nullopt},
      {R"("vocation-")", std::nullopt},
      {R"("vocation-5-1")", std::nullopt},
      {R"(5)", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(otherKey(Parse(c.item)), c.want) << c.item;
}

TEST(OtherPlainDouble, ShortestDigitsWithoutExponent) {
  // The text has to be plain decimal even where the literal has an exponent. 1.2345678901234567e19
  // keeps its 17 significant digits and is padded with three zeros to 20 places; 1e-7 is written
  // out with its leading zeros.
  const std::pair<double, std::string_view> cases[] = {{1.5e3, "1500"},
                                                       {0.5, "0.5"},
                                                       {12345.0, "12345"},
                                                       {1.2345678901234567e19, "12345678901234567000"},
                                                       {1e-7, "0.0000001"},
                                                       {-2.25, "-2.25"},
                                                       {1e21, "1000000000000000000000"},
                                                       {0.1, "0.1"}};
  for (const auto& [value, want] : cases) EXPECT_EQ(otherPlainDouble(value), want) << value;
}

TEST(OtherRow, ReadsTheRecord) {
  struct Case {
    std::string_view json;
    std::string fid;    // scalar text of "fid"
    std::string error;  // the reader's error, if any
  };
  // A numeric fid is turned into plain digits (1.5e3 gives "1500"), a text fid keeps its leading
  // zeros, and null or true reads as empty text without failing the record. The id is stricter: 5
  // and "5" pass, but 0, "x", 5.5 and a missing id all give the same error.
  const Case cases[] = {
      {R"({"id":5,"fid":1.5e3})", "1500", ""},
      {R"({"id":"5","fid":"0042"})", "0042", ""},
      {R"({"id":5,"fid":12})", "12", ""},
      {R"({"id":5,"fid":null})", "", ""},
      {R"({"id":5,"fid":true})", "", ""},
      {R"({"id":0,"fid":1})", "", "Veltrin вернул некорректный ID записи"},
      {R"({"id":"x","fid":1})", "", "Veltrin вернул некорректный ID записи"},
      {R"({"id":5.5,"fid":1})", "", "Veltrin вернул некорректный ID записи"},
      {R"({"fid":1})", "", "Veltrin вернул некорректный ID записи"},
  };
  for (const auto& c : cases) {
    auto row = readOtherRow(Parse(c.json));
    if (!c.error.empty()) {
      // ASSERT, because error() is read next and makes sense only for a refused record.
      ASSERT_FALSE(row) << c.json;
      EXPECT_EQ(row.error().Text(), c.error);
      continue;
    }
    ASSERT_TRUE(row) << c.json << ": " << row.error().Text();
    EXPECT_EQ(otherScalar(&row->FID), c.fid) << c.json;
  }
  auto full = readOtherRow(
      Parse(R"({"id":"9","fid":3,"nsvid":"С-1","v_start":"01.02.2024","v_end":"01.02.2025","reason":"03"})"));
  // The text id "9" becomes the integer 9, while the reason stays text and keeps the zero of "03".
  ASSERT_TRUE(full);
  EXPECT_EQ(full->ID, 9);
  EXPECT_EQ(full->Number, "С-1");
  EXPECT_EQ(full->Start, "01.02.2024");
  EXPECT_EQ(full->End, "01.02.2025");
  EXPECT_EQ(full->Reason, "03");
}

// Receipts keep the fingerprint, so these values are fixed for good; they
// were computed outside the program from the quoted texts.
TEST(OtherRow, FingerprintIsStable) {
  otherRow row;
  // These values gather the characters that encoders treat differently: a tab, a no-break space,
  // U+2028, a byte that is not valid UTF-8, a character outside the basic plane, a quote and a
  // backslash. Escaping or replacing one of them in another way changes the hash.
  row.FID = json::Value("Иванов\t1");
  row.Number = "№ 12\u00a0А";
  row.Start = "01.02.2024\u2028";
  row.End = "x\xffy";
  row.Reason = "😀\"\\";
  EXPECT_EQ(row.fingerprint(), "801273349805b9d35dc23b878697ebca743f6779de7a542e3b224e83a22713c5");

  // This hash runs through the reader, so it also pins how a numeric fid such as 1.5e3 and a
  // missing reason enter the fingerprint.
  auto read = readOtherRow(Parse(R"({"id":1,"fid":1.5e3,"nsvid":"12","v_start":"01.02.2024","v_end":"31.12.2024"})"));
  ASSERT_TRUE(read);
  EXPECT_EQ(read->fingerprint(), "1ed0e2266af1e95cf671aa77076e40af0fd4d8fa297cda94be6e138e08a64b11");
}

// The checks of a record made before any request: a session with no peers
// shows that nothing was sent (a request would fail differently).
TEST(SendOtherRow, RefusesBeforeAnyRequest) {
  struct Case {
    std::string_view fid;
    std::string_view start, end;
    std::string want;
  };
  // The fid is raw JSON, so "0" is a number and R"("abc")" a string; it must be a whole number
  // from 1 to 2147483647. Dates must be exactly dd.mm.yyyy, exist in the calendar and not run
  // backwards: 29.02.2023 does not exist, "1.03.2024" lacks a digit, and 10.03 to 09.03 is
  // reversed. Apart from the row with two empty dates, each case breaks one thing, so the message
  // shows which check refused it.
  const Case cases[] = {
      {R"("abc")", "01.03.2024", "01.03.2024", "Запись не сопоставлена с ФГИС"},
      {"0", "01.03.2024", "01.03.2024", "Запись не сопоставлена с ФГИС"},
      {"-3", "01.03.2024", "01.03.2024", "Запись не сопоставлена с ФГИС"},
      {R"("2147483648")", "01.03.2024", "01.03.2024", "Запись не сопоставлена с ФГИС"},
      {"1.5", "01.03.2024", "01.03.2024", "Запись не сопоставлена с ФГИС"},
      {"7", "31.02.2024", "01.03.2024", "У записи некорректный период"},
      {"7", "10.03.2024", "09.03.2024", "У записи некорректный период"},
      {"7", "1.03.2024", "01.03.2024", "У записи некорректный период"},
      {"7", "01.03.2024", "01.03.2024 ", "У записи некорректный период"},
      {"7", "29.02.2023", "01.03.2023", "У записи некорректный период"},
      {"7", "", "", "У записи некорректный период"},
  };
  Session session;
  // The journal starts with no entries, so no earlier receipt can decide these outcomes.
  syncReceipts journal("/nonexistent/receipts.json", {});
  for (const auto& c : cases) {
    // Doubled braces come out as literal ones. The fid goes in without quotes and the dates with
    // them, which lets the table choose the JSON type of the fid.
    auto row =
        readOtherRow(Parse(fmt::format(R"({{"id":1,"fid":{},"v_start":"{}","v_end":"{}"}})", c.fid, c.start, c.end)));
    ASSERT_TRUE(row);
    auto st = sendOtherRow(session, Context::Background(), "vocation", *row, journal);
    ASSERT_FALSE(st) << c.fid << " " << c.start << " " << c.end;
    EXPECT_EQ(st.error().Text(), c.want) << c.fid << " " << c.start << " " << c.end;
  }
  // Valid periods pass the checks (the leap day, the same day twice) and fail
  // later, at the absence's reason.
  for (auto [start, end] : {std::pair{"29.02.2024", "29.02.2024"}, std::pair{"31.12.2023", "01.01.2024"}}) {
    // The row carries no "reason", so reaching that error proves that both the fid and the period
    // were accepted.
    auto row = readOtherRow(Parse(fmt::format(R"({{"id":1,"fid":7,"v_start":"{}","v_end":"{}"}})", start, end)));
    auto st = sendOtherRow(session, Context::Background(), "vocation", *row, journal);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "Не указана причина отсутствия") << start;
  }
}

TEST(OtherRow, ChangedDataAgainstReceiptIsRefused) {
  Session session;
  auto row = readOtherRow(Parse(R"({"id":4,"fid":7,"nsvid":"A","v_start":"01.03.2024","v_end":"01.03.2025"})"));
  // The journal key joins the kind and the record's id with a colon, so "verification:4" belongs
  // to this row. Its externalId 7 equals the row's fid, but the number "old" differs from "A" and
  // the receipt holds no fingerprint.
  syncReceipts journal("/nonexistent/receipts.json",
                       {{"verification:4", syncReceipt{.phase = "confirmed", .externalId = 7, .number = "old"}}});
  // The row is valid by itself, so the refusal comes from the receipt. A "confirmed" phase does
  // not let changed data pass as already done.
  auto st = sendOtherRow(session, Context::Background(), "verification", *row, journal);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "Сведения изменились после предыдущей попытки. Сверьте запись во ФГИС");
}

TEST(OtherRejection, TextAndFoundThroughWrapping) {
  // With an empty caption the base sentence stands alone, without the ". " that joins a caption to
  // it.
  EXPECT_EQ(newOtherRejection("").Text(), "ФГИС отклонила сохранение");
  const Error err = newOtherRejection("Дубликат");
  EXPECT_EQ(err.Text(), "ФГИС отклонила сохранение. Дубликат");
  // Wrapping adds context around the rejection; the lookup has to go through that layer and still
  // reach the original caption.
  const Error wrapped = errors::Wrap(err, "запись");
  ASSERT_NE(asOtherRejection(wrapped), nullptr);
  EXPECT_EQ(asOtherRejection(wrapped)->caption, "Дубликат");
  // A rejection is recognised by its kind, not its wording: a plain Error with the same text is
  // not one.
  EXPECT_EQ(asOtherRejection(Error("ФГИС отклонила сохранение")), nullptr);
}

TEST(OtherAbsenceForm, ReasonIsAnInteger) {
  // FID and Number stay unset because the absence form takes just the two dates from the row. The
  // reason comes in as a separate argument and must be encoded as the number 3, not as the text
  // "3". Both sides go through encodeJSON, so the order of members in the expected literal does
  // not matter.
  otherRow row;
  row.Start = "01.03.2024";
  row.End = "05.03.2024";
  EXPECT_EQ(encodeJSON(json::Value(otherAbsenceForm(row, 3))),
            encodeJSON(Parse(R"({"absence":[{"id":-1,"alias":"absence","value":{"alias":"absence",
              "absenceDateFrom":{"alias":"absence-0-absenceDateFrom","value":"01.03.2024"},
              "absenceDateTo":{"alias":"absence-0-absenceDateTo","value":"05.03.2024"},
              "reasonAbsence":{"alias":"absence-0-reasonAbsence","value":3},
              "absenceReasonFile":{"alias":"absence-0-absenceReasonFile","value":null}}}]})")));
}

// The id is inserted as raw JSON, so a caller can pass a number or a quoted empty string; the
// other cells are quoted here.
json::Value Doc(std::string_view id, std::string_view type, std::string_view number, std::string_view date,
                std::string_view end) {
  return Parse(fmt::format(R"({{"id":{{"value":{}}},"docType":{{"value":"{}"}},"docNumber":{{"value":"{}"}},
                                "docDate":{{"value":"{}"}},"docEndDate":{{"value":"{}"}}}})",
                           id, type, number, date, end));
}

// A match needs type "1", the row's number, both dates and a nonzero id. A document that shares
// the number but differs in type or end date is a conflict, and so is one with id 0 or a second
// full match. A conflict also clears found: in "other end" the first document matches fully, yet
// the result is found = false.
TEST(OtherFindVerification, MatchesAndConflicts) {
  otherRow row;
  row.Number = "С-1";
  row.Start = "01.03.2024";
  row.End = "28.02.2025";
  const json::Value same = Doc("11", "1", "С-1", "01.03.2024", "28.02.2025");
  // Differs from `same` in id and number, which shows that documents with another number are
  // ignored even when type and dates agree.
  const json::Value other = Doc("12", "1", "С-2", "01.03.2024", "28.02.2025");
  struct Case {
    std::string_view name;
    json::Array docs;
    bool found, conflict;
  };
  const Case cases[] = {
      {"none", {}, false, false},
      {"other number only", {other}, false, false},
      {"one match", {other, same}, true, false},
      {"id 0", {Doc("0", "1", "С-1", "01.03.2024", "28.02.2025")}, false, true},
      {"other type", {Doc("13", "2", "С-1", "01.03.2024", "28.02.2025")}, false, true},
      {"other end", {same, Doc("13", "1", "С-1", "01.03.2024", "01.03.2025")}, false, true},
      {"two matches", {same, Doc("14", "1", "С-1", "01.03.2024", "28.02.2025")}, false, true},
  };
  for (const auto& c : cases) {
    auto m = otherFindVerification(c.docs, row);
    EXPECT_EQ(m.found, c.found) << c.name;
    EXPECT_EQ(m.conflict, c.conflict) << c.name;
  }
}

TEST(OtherContainsDocuments, EveryEarlierDocumentUnchanged) {
  const json::Value a = Doc("1", "1", "A", "01.01.2024", "01.01.2025");
  const json::Value b = Doc("2", "1", "B", "01.01.2024", "01.01.2025");
  // The same id and number as b, with the end date one day later.
  const json::Value bChanged = Doc("2", "1", "B", "01.01.2024", "02.01.2025");
  const json::Value added = Doc("3", "1", "C", "01.01.2024", "01.01.2025");
  // Order does not matter and additional documents are allowed; what counts is that a and b are
  // both present and unchanged.
  EXPECT_TRUE(otherContainsDocuments({added, b, a}, {a, b}));
  EXPECT_FALSE(otherContainsDocuments({a, bChanged, added}, {a, b}));
  EXPECT_FALSE(otherContainsDocuments({a, added}, {a, b}));
  // The two sides are identical, yet the answer is false, because a document with an empty id
  // cannot be identified.
  EXPECT_FALSE(otherContainsDocuments({Doc("\"\"", "1", "A", "01.01.2024", "01.01.2025")},
                                      {Doc("\"\"", "1", "A", "01.01.2024", "01.01.2025")}));
}

// Both arguments are raw JSON. Each plain field gets the value "<name>-v", so a value that lands
// under the wrong field in the rebuilt form is visible.
Message EditCard(std::string_view installPlace, std::string_view documents) {
  std::string card = R"({"equipmentType":{"value":{"id":3},"isDisabled":true},)";
  for (std::string_view f :
       {"equipmentName", "equipmentTypeName", "statusId", "gosRegCheckbox", "gosRegNumber", "countryId",
        "manufacturerName", "productionDate", "factoryNumber", "inventoryNum", "ownershipRight", "installPlaceCheckbox",
        "note", "productParams", "unessentialMetBlock"}) {
    card += fmt::format(R"("{}":{{"value":"{}-v"}},)", f, f);
  }
  // The gaps in this tail are deliberate input: scanCopyDocument has no value, the exploitation
  // row has only dateIn, and the metrological row has no id. The form has to fill each of them.
  card +=
      fmt::format(R"("installPlace":{{"value":{}}},"equipmentPhoto":{{"value":{{"id":"p"}}}},"scanCopyDocument":{{}},
    "exploitationBlock":{{"data":[{{"id":{{"value":5}},"dateIn":{{"value":"01.01.2020"}}}}]}},
    "metrologicalCharacteristics":{{"data":[{{"caption":{{"value":"x"}}}}]}},
    "checkDocuments":{{"data":{}}}}})",
                  installPlace, documents);
  // asObject returns a pointer into `parsed`, so the value needs a name that lives until the
  // object has been copied into the result.
  const json::Value parsed = Parse(card);
  return *asObject(&parsed);
}

TEST(OtherVerificationForm, RebuildsTheCardInFull) {
  otherRow row;
  row.Number = "С-9";
  row.Start = "01.03.2024";
  row.End = "28.02.2025";
  const json::Value d0 = Doc("21", "1", "A", "01.01.2021", "01.01.2022");
  const json::Value d1 = Doc("22", "1", "B", "01.01.2022", "01.01.2023");
  const json::Value d2 = Doc("23", "1", "C", "01.01.2023", "01.01.2024");

  // The card's own checkDocuments are empty, so the earlier documents found in the form can only
  // come from the second argument.
  const Message card = EditCard(R"("42")", "[]");
  auto form = otherVerificationForm(card, {d0, d1, d2}, row, 77);
  ASSERT_TRUE(form) << form.error().Text();
  const json::Value& item = (*asArray(memberOf(*form, "equipment")))[0];
  EXPECT_EQ(encodeJSON(*memberOf(&item, "id")), "77");
  const json::Value* v = memberOf(&item, "value");
  // The text "42" becomes the number 42.
  EXPECT_EQ(encodeJSON(*memberOf(v, "installPlace")), R"({"alias":"equipment-0-installPlace","value":42})");
  // isDisabled is carried over where the card has it; "note" below has none and gets none.
  EXPECT_EQ(encodeJSON(*memberOf(v, "equipmentType")),
            R"({"alias":"equipment-0-equipmentType","isDisabled":true,"value":{"id":3}})");
  EXPECT_EQ(encodeJSON(*memberOf(v, "note")), R"({"alias":"equipment-0-note","value":"note-v"})");
  // A single photo object is wrapped in a one-element array, and the missing scan value becomes
  // [null] rather than an empty array.
  EXPECT_EQ(encodeJSON(*memberOf(v, "equipmentPhoto")),
            R"({"alias":"equipment-0-equipmentPhoto","value":[{"id":"p"}]})");
  EXPECT_EQ(encodeJSON(*memberOf(v, "scanCopyDocument")), R"({"alias":"equipment-0-scanCopyDocument","value":[null]})");
  // The row's id is taken out of its cell as a plain 5. Cell aliases include the row index, the
  // row's own alias does not, and the cells the card lacked appear with null.
  EXPECT_EQ(encodeJSON(*memberOf(v, "exploitationBlock")),
            R"({"alias":"equipment-0-exploitationBlock","value":[{"alias":"equipment-0-exploitationBlock","id":5,)"
            R"("value":{"dateIn":{"alias":"equipment-0-exploitationBlock-0-dateIn","value":"01.01.2020"},)"
            R"("dateOut":{"alias":"equipment-0-exploitationBlock-0-dateOut","value":null},)"
            R"("expEndReason":{"alias":"equipment-0-exploitationBlock-0-expEndReason","value":null}}}]})");
  // The card's row has no id, so the form gives it -1, the same id a new document gets.
  EXPECT_EQ(encodeJSON(*memberOf(memberOf(v, "metrologicalCharacteristics"), "value")).find(R"("id":-1)") !=
                std::string::npos,
            true);
  // The three earlier documents keep their order and ids, and their aliases follow their position.
  // The new one goes last, at position 3, with id -1 and type "1".
  const json::Array& docs = *asArray(memberOf(memberOf(v, "checkDocuments"), "value"));
  ASSERT_EQ(docs.size(), 4u);
  EXPECT_EQ(encodeJSON(*memberOf(&docs[1], "id")), "22");
  EXPECT_EQ(encodeJSON(*memberOf(memberOf(memberOf(&docs[2], "value"), "docNumber"), "alias")),
            R"("equipment-0-checkDocuments-2-docNumber")");
  EXPECT_EQ(encodeJSON(docs[3]),
            R"({"id":-1,"value":{"docDate":{"alias":"equipment-0-checkDocuments-3-docDate","value":"01.03.2024"},)"
            R"("docEndDate":{"alias":"equipment-0-checkDocuments-3-docEndDate","value":"28.02.2025"},)"
            R"("docNumber":{"alias":"equipment-0-checkDocuments-3-docNumber","value":"С-9"},)"
            R"("docType":{"alias":"equipment-0-checkDocuments-3-docType","value":"1"}}})");

  // "installPlace": the integer of its text, 0 when it is none, saturated.
  for (auto [cell, want] : {std::pair{R"("")", "0"}, std::pair{"null", "0"}, std::pair{R"("4.2")", "0"},
                            std::pair{"-17", "-17"}, std::pair{R"("99999999999999999999")", "9223372036854775807"},
                            std::pair{R"("-99999999999999999999")", "-9223372036854775808"}}) {
    // "4.2" gives 0, not 4, since the whole text must be an integer. The 20-digit texts do not fit
    // 64 bits and stop at the limit on their own side.
    auto f = otherVerificationForm(EditCard(cell, "[]"), {}, row, 77);
    ASSERT_TRUE(f);
    const json::Value& it = (*asArray(memberOf(*f, "equipment")))[0];
    EXPECT_EQ(encodeJSON(*memberOf(memberOf(memberOf(&it, "value"), "installPlace"), "value")), want) << cell;
    // With no documents the new one takes the position 0.
    const json::Array& only = *asArray(memberOf(memberOf(memberOf(&it, "value"), "checkDocuments"), "value"));
    ASSERT_EQ(only.size(), 1u);
    EXPECT_NE(encodeJSON(only[0]).find("equipment-0-checkDocuments-0-docType"), std::string::npos);
  }
}

TEST(OtherVerificationForm, MissingFieldsAndBlocks) {
  otherRow row;
  Message card = EditCard("1", "[]");
  // The field is present but is bare text instead of an object with a value, and that counts as
  // not returned.
  card.Set("note", "plain");
  auto f = otherVerificationForm(card, {}, row, 1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Text(), "ФГИС не вернула поле карточки note");
  card = EditCard("1", "[]");
  // Null is refused, although the empty object EditCard gives for this field is accepted.
  card.Set("scanCopyDocument", nullptr);
  EXPECT_EQ(otherVerificationForm(card, {}, row, 1).error().Text(), "ФГИС не вернула поле карточки scanCopyDocument");
  // The block fails without "data", with a data row that is not an object, and as null. The card
  // is rebuilt each time so that just this block is wrong.
  for (std::string_view block : {R"({})", R"({"data":[1]})", "null"}) {
    card = EditCard("1", "[]");
    card.Set("metrologicalCharacteristics", Parse(block));
    auto g = otherVerificationForm(card, {}, row, 1);
    ASSERT_FALSE(g) << block;
    EXPECT_EQ(g.error().Text(), "ФГИС вернула неполные данные эксплуатации или характеристик");
  }
}

}  // namespace
}  // namespace veltrin::quillon
