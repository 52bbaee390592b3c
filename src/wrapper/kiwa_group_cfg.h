// The feedback group shown by the message boxes, and the one way to join it. The built-in
// group stands until the recall service's answer replaces it.
#pragma once
#include <string>

struct KiwaGroupCfg {
  std::string kiwa_number = "618203457";
  std::string kiwa_group_link =
      "https://qun.kiwa.im/join?_wv=1027&k=59edb50f6765058b7a0ec17ce27be715"
      "&authKey=zaZSeopo9lo6Njc%2FTo14HHK8CRhjHXgqTUubK2KkVBjNplJ6imj2Wjo2Nz9OjQ%3D%3D"
      "&noverify=0&group_code=618203457";
};

// The group configuration for a scene. Never fails; blocking.
KiwaGroupCfg FetchKiwaGroupCfg(const std::string& scene);
// Opens the group's join page.
void JoinKiwaGroup(const KiwaGroupCfg& group, bool diagnosis);
