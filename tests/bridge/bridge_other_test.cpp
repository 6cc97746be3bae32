// "sendOtherData" through the bridge with the product's handler table.
#include <fmt/format.h>

#include "bridge/jobs_fixture.hpp"

namespace veltrin::quillon::testing {
namespace {

class ProductOther : public JobsTest {
 protected:
  void SetUp() override {
    standIns = false;
    JobsTest::SetUp();
    fgis_.AddEmployee(55, json::Object{{"id", 55}});
    lab_.AddRecord("vocation", 7, Rec(R"({"id":7,"fid":55,"v_start":"01.03.2024","v_end":"05.03.2024","reason":1})"));
    lab_.AddRecord("verification", 3,
                   Rec(R"({"id":3,"fid":77,"nsvid":"С-5","v_start":"01.03.2024","v_end":"28.02.2025"})"));
    std::string card = R"({"equipmentType":{"value":1},)";
    for (std::string_view f : {"equipmentName", "equipmentTypeName", "statusId", "gosRegCheckbox", "gosRegNumber",
                               "countryId", "manufacturerName", "productionDate", "factoryNumber", "inventoryNum",
                               "ownershipRight", "installPlaceCheckbox", "installPlace", "note", "productParams",
                               "unessentialMetBlock", "equipmentPhoto", "scanCopyDocument"}) {
      card += fmt::format(R"("{}":{{"value":null}},)", f);
    }
    card +=
        R"("exploitationBlock":{"data":[]},"metrologicalCharacteristics":{"data":[]},"checkDocuments":{"data":[]}})";
    fgis_.SetEditCard(77, Rec(card));
  }
  static json::Object Rec(std::string_view literal) {
    auto v = decodeJSON(literal);
    EXPECT_TRUE(v) << literal;
    return *v->AsObject();
  }

  // Every message of the job up to its summary.
  std::vector<Message> Until(Browser& b, std::string_view summaryPrefix) {
    std::vector<Message> out;
    while (auto m = b.Next()) {
      out.push_back(*m);
      if (Cmd(*m) == "editMessage" && Text(*m, "mess").starts_with(summaryPrefix)) break;
    }
    return out;
  }
};

TEST_F(ProductOther, BothRecordsRemovedAndTheJobSucceeds) {
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendOtherData","messID":"x","list":["verification-3","vocation-7"]})"));
  auto messages = Until(*b, "Подтверждено");
  std::vector<std::string> removed;
  for (const Message& m : messages) {
    if (Cmd(m) == "removeRow") removed.push_back(Text(m, "id"));
  }
  EXPECT_EQ(removed, (std::vector<std::string>{"verification-3", "vocation-7"}));
  EXPECT_EQ(Text(messages.back(), "mess"), "Подтверждено 2 из 2");
  auto events = WaitFinal();
  EXPECT_EQ(events.back().Level, "success");
  EXPECT_EQ(events.back().Text, "Подтверждено 2 из 2");
}

TEST_F(ProductOther, OneFailureEndsWithTheLastTextAndTheFirstFailure) {
  lab_.AddRecord("vocation", 8, Rec(R"({"id":8,"fid":55,"v_start":"01.03.2024","v_end":"05.03.2024"})"));
  auto b = Connected();
  ASSERT_TRUE(b->Send(R"({"cmd":"sendOtherData","messID":"x","list":["vocation-8","vocation-7"]})"));
  auto messages = Until(*b, "Подтверждено");
  EXPECT_EQ(Text(messages.back(), "mess"), "Подтверждено 1 из 2. Требуют проверки: 1");
  auto events = WaitFinal();
  EXPECT_EQ(events.back().Level, "warning");
  EXPECT_EQ(events.back().Text, "Подтверждено 1 из 2. Требуют проверки: 1. Не указана причина отсутствия");
}

}  // namespace
}  // namespace veltrin::quillon::testing
