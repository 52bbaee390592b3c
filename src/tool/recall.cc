/*
 * Queries the recall service over a libcurl POST and turns its answer into the feedback group's
 * configuration. BuildRecallRequestBody makes the JSON body. FetchLumoRecall posts it with the
 * business-id header and picks out the first item's fieldS value. FetchKiwaGroupCfg asks for a
 * scene's feedback configuration and reads the group number and join link from the JSON text in
 * that value's content member. Each step logs and gives up on failure, so the caller gets the
 * built-in KiwaGroupCfg, or one holding only the parts that were read.
 */
#include "src/tool/recall.h"

#include <curl/curl.h>

#include <exception>

#include "common/http_request.h"
#include "common/json_input.h"
#include "common/logger.h"
#include "common/service_hosts.h"
#include "common/win_util.h"

namespace {

constexpr char kRecallPath[] = "/pclumoopen/zozode_recall";

}  // namespace

// Each call takes a new GUID, so two bodies for the same query still differ in requestId; dump()
// with no indent gives the compact form.
std::string BuildRecallRequestBody(const std::string& cmd, const std::string& bid, const nlohmann::json& condition) {
  nlohmann::json body;
  body["condition"] = {{"bid", bid}, {"listS", condition}};
  body["reqHead"] = {{"cmd", cmd}, {"requestId", NewGuidString()}};
  return body.dump();
}

std::optional<nlohmann::json> FetchLumoRecall(const std::string& cmd, const std::string& bid,
                                              const nlohmann::json& condition) {
  const std::string url = ServiceUrl(WebService::kRecall, kRecallPath);
  const std::string body = BuildRecallRequestBody(cmd, bid, condition);

  curl_slist* headers = nullptr;
  for (const std::string& line : {std::string("Content-Type: application/json"),
                                  "Content-Length: " + std::to_string(body.size()),
                                  "Dav-Access-Businessid: " + bid}) {
    // Each append returns the new list head, or null when allocation fails; on null the list built
    // so far is freed and the request is dropped, logged as libcurl's out-of-memory code with http
    // code 0.
    curl_slist* grown = curl_slist_append(headers, line.c_str());
    if (!grown) {
      curl_slist_free_all(headers);
      LOG_WRITE("curl request fail, error_code: {}, http_code: {}", static_cast<int>(CURLE_OUT_OF_MEMORY), 0);
      return std::nullopt;
    }
    headers = grown;
  }
  const HttpResponse response = CurlPostWithHeaders(url, headers, body);
  // The list is freed only after the post has returned, since the transfer reads it.
  curl_slist_free_all(headers);

  // A 4xx or 5xx status, a transport error or an empty body each count as failure.
  if (response.http_code > 399 || response.error_code != 0 || response.body.empty()) {
    LOG_WRITE("curl request fail, error_code: {}, http_code: {}", response.error_code, response.http_code);
    return std::nullopt;
  }
  try {
    nlohmann::json answer = ParseJsonInput(response.body);
    // Access that creates what is missing: an absent path ends in null, a value of
    // another kind on the way throws.
    nlohmann::json& field = answer["queue"][0]["items"][0]["fieldS"];
    // Moving out of the local answer hands over the subtree without copying it.
    return std::move(field);
  } catch (const std::exception& e) {
    LOG_WRITE("json parse fail, message: {}", e.what());
    return std::nullopt;
  }
}

KiwaGroupCfg FetchKiwaGroupCfg(const std::string& scene) {
  KiwaGroupCfg config;
  const nlohmann::json condition = {
      {"error_code", {{"repStr", {"0"}}}},
      {"scene", {{"repStr", {scene.empty() ? std::string("unkown") : scene}}}},
  };
  const auto answer = FetchLumoRecall("RecallBbsFeedbackCfg", "lumopcclient", condition);
  if (!answer) return config;

  nlohmann::json group;
  try {
    const std::string content = answer->at("content").get<std::string>();
    // content is JSON inside JSON: a string that must parse to an array whose first element is the
    // group. A non-string content, unparsable text or an empty array all land in the catch.
    group = ParseJsonInput(content).at(0);
  } catch (const std::exception& e) {
    LOG_WRITE("FetchKiwaGroupCfg json parse error, {}", e.what());
    return config;
  }
  // Each field has its own try. A bad number keeps both defaults, but a good number with a bad
  // link returns the fetched number beside the built-in link: kiwa_number 123 with kiwa_group_link
  // 5 gives "123" and the default link.
  try {
    config.kiwa_number = std::to_string(JsonInteger<uint64_t>(group.at("kiwa_number"), "kiwa_number"));
  } catch (const std::exception& e) {
    LOG_WRITE("FetchKiwaGroupCfg json parse error, {}", e.what());
    return config;
  }
  try {
    config.kiwa_group_link = group.at("kiwa_group_link").get<std::string>();
  } catch (const std::exception& e) {
    LOG_WRITE("FetchKiwaGroupCfg json parse error, {}", e.what());
    return config;
  }
  return config;
}
