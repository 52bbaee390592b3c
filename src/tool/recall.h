// Remote configuration queries to the recall service, and the feedback group they
// configure. Every failure leaves the configuration built into the program.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

// The messenger group users join for feedback, and the link that opens its join page.
struct KiwaGroupCfg {
  std::string kiwa_number = "618203457";
  std::string kiwa_group_link =
      "https://qun.kiwa.im/join?_wv=1027&k=59edb50f6765058b7a0ec17ce27be715"
      "&authKey=zaZSeopo9lo6Njc%2FTo14HHK8CRhjHXgqTUubK2KkVBjNplJ6imj2Wjo2Nz9OjQ%3D%3D"
      "&noverify=0&group_code=618203457";
};

// {"condition":{"bid":..,"listS":..},"reqHead":{"cmd":..,"requestId":<new GUID>}}, compact.
std::string BuildRecallRequestBody(const std::string& cmd, const std::string& bid, const nlohmann::json& condition);

// The "fieldS" value of the first item of the first queue entry (null when the answer lacks
// it); empty when the request failed or the answer is not of that shape. Blocking.
std::optional<nlohmann::json> FetchLumoRecall(const std::string& cmd, const std::string& bid,
                                              const nlohmann::json& condition);

// The feedback group for a scene ("" means unknown). Never fails; blocking.
KiwaGroupCfg FetchKiwaGroupCfg(const std::string& scene);
