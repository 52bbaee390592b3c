// The dxdiag half of the graphics facts: the report's adapters, the OpenGL adapter's
// driver and the second adapter.
#include <algorithm>
#include <array>
#include <sstream>

#include "common/product_paths.h"
#include "common/registry_util.h"
#include "common/text_encoding.h"
#include "common/win_util.h"
#include "env/graphic_info.h"
#include "platform/files.h"

namespace {

// Caps both the bytes ScanDxdiagDisplayDevices reads from the file and the budget the parser
// consumes.
constexpr size_t kMaxReportBytes = 16 * 1024 * 1024;
constexpr size_t kMaxLineBytes = 64 * 1024;
// The parser stops once this many adapters are complete.
constexpr size_t kMaxCards = 64;
// A delayed scan waits at most this many ticks of options_.delay_tick, ending early on stop.
constexpr int kDelayTicks = 60;

// The order matters: ChooseSecondCard uses the first of these words that appears in the OpenGL
// vendor or renderer.
constexpr std::array<const char*, 5> kVendorWords = {"NVIDIA", "AMD", "Intel", "Qualcomm", "Microsoft"};

// The report is read as a text stream does on Windows: CRLF ends a line, every byte is
// one character.
bool ReadLine(std::istream& in, size_t* budget, std::wstring* line) {
  // Every byte taken counts against the budget, and no line is read once it is spent. Returns true
  // when any byte was taken, so a bare "\n" gives an empty line that still counts. Bytes past
  // kMaxLineBytes are consumed up to the newline but not kept.
  line->clear();
  if (*budget == 0) return false;
  bool any = false;
  int c;
  while ((c = in.get()) != std::char_traits<char>::eof()) {
    any = true;
    if (--*budget == 0) break;
    if (c == '\n') break;
    // Going through unsigned char maps bytes 0x80 to 0xFF onto U+0080 to U+00FF instead of
    // negative values.
    if (line->size() < kMaxLineBytes) line->push_back(static_cast<wchar_t>(static_cast<unsigned char>(c)));
  }
  if (!line->empty() && line->back() == L'\r') line->pop_back();
  return any;
}

// The text after the first colon, without trimming (" X" for "Card name: X"), or empty when the
// line has no colon.
std::string RestAfterColon(const std::wstring& line) {
  const size_t colon = line.find(L':');
  return WideToUtf8(std::wstring_view(line).substr(colon == std::wstring::npos ? line.size() : colon + 1));
}

}  // namespace

std::wstring MakeDxdiagLogName(const std::wstring& exe_name) { return ReplaceAll(exe_name, L".exe", L"_"); }

// Skips everything up to a line containing "Display Devices". Inside that section a card opens at
// "Card name:" and takes the manufacturer and driver version lines that follow. It is stored only
// when its "Driver Date/Size:" line arrives, so a card without one is dropped when the next card
// name starts over. Parsing ends at "Sound Devices", at kMaxCards, or when the input or budget
// runs out. All matching ignores case.
std::vector<GpuCard> ParseDxdiagReport(std::istream& in) {
  std::vector<GpuCard> cards;
  size_t budget = kMaxReportBytes;
  std::wstring line;
  bool in_section = false;
  bool open = false;
  GpuCard card;
  while (ReadLine(in, &budget, &line)) {
    if (!in_section) {
      in_section = ContainsNoCase(line, L"Display Devices");
      continue;
    }
    if (ContainsNoCase(line, L"Card name:")) {
      // Each adapter starts from nothing: a field its lines lack must not come from the
      // adapter before it.
      card = GpuCard{};
      card.card_name = RestAfterColon(line);
      open = true;
    } else if (ContainsNoCase(line, L"Manufacturer:")) {
      // Field lines outside an open card are ignored, whether they come before any card name or
      // after a card's date line.
      if (open) card.manufacturer = RestAfterColon(line);
    } else if (ContainsNoCase(line, L"Driver Version:")) {
      if (open) card.driver_version = RestAfterColon(line);
    } else if (ContainsNoCase(line, L"Driver Date/Size:")) {
      if (open) {
        std::string date = RestAfterColon(line);
        // Keeps only the text before the first comma, or the whole rest when there is none.
        card.driver_date = date.substr(0, date.find(','));
        cards.push_back(card);
        open = false;
        if (cards.size() == kMaxCards) break;
      }
    } else if (ContainsNoCase(line, L"Sound Devices")) {
      break;
    }
  }
  return cards;
}

// Builds the report path in the product temp folder, from the exe name's prefix plus "dxdiag.log".
// It has options_.dxdiag produce the report there, then reads and parses it. Every failure along
// the way gives an empty list.
std::vector<GpuCard> GraphicInfoDetector::ScanDxdiagDisplayDevices() {
  std::wstring path = ProductPaths::GetInstance().GetProductTempDir(0);
  if (path.empty()) return {};
  if (path.back() != L'\\') path += L'\\';
  path += MakeDxdiagLogName(options_.exe_name) + L"dxdiag.log";
  if (!options_.dxdiag(path)) return {};
  // The parser reads no further than its budget, so a larger report is read no further
  // either; a read that fails is no report, as a file that cannot be opened.
  platform::files::File file;
  if (file.Open(path, platform::files::File::Mode::kRead) != 0) return {};
  std::string bytes;
  // Reads in 64 KiB steps up to kMaxReportBytes. The buffer grows before each read and shrinks
  // back to what arrived, and a read of 0 bytes is the end of the file.
  while (bytes.size() < kMaxReportBytes) {
    const size_t at = bytes.size();
    bytes.resize(std::min(kMaxReportBytes, at + 64 * 1024));
    size_t done = 0;
    if (file.Read(bytes.data() + at, bytes.size() - at, &done) != 0) return {};
    bytes.resize(at + done);
    if (done == 0) break;
  }
  std::istringstream in(std::move(bytes));
  return ParseDxdiagReport(in);
}

void GraphicInfoDetector::DxdiagScanThread() {
  const std::vector<GpuCard> cards = ScanDxdiagDisplayDevices();
  // An empty OpenGL vendor means the probe has not answered yet. The list is parked even when it
  // is empty.
  if (facts().opengl_vendor.empty()) {
    // The next probe of this object applies them.
    std::lock_guard lock(pending_mutex_);
    pending_cards_ = cards;
    return;
  }
  ApplyCardList(cards);
}

void GraphicInfoDetector::DelayGetSecondGraphicCardInfo() { StartScan(true); }

void GraphicInfoDetector::StartScan(bool delayed) {
  // Only the first StartScan runs, whichever value of delayed it carries; later calls do nothing.
  std::call_once(scan_started_, [this, delayed] {
    // Owned by this object (its destructor stops and waits for it) rather than detached:
    // the scan touches the detector's members until its very end.
    std::lock_guard lock(task_mutex_);
    delay_task_ = std::async(std::launch::async, [this, delayed] {
      if (delayed) {
        std::unique_lock lock(stop_mutex_);
        // Waits in ticks up to kDelayTicks × delay_tick, and the predicate wakes it as soon as
        // stop_ is set.
        for (int i = 0; i < kDelayTicks && !stop_.load(); ++i)
          stop_condition_.wait_for(lock, options_.delay_tick, [this] { return stop_.load(); });
      }
      // Checked again after the wait, and it is the only check when delayed is false, so a stop
      // already raised skips the scan.
      if (stop_.load()) return;
      DxdiagScanThread();
    });
  });
}

// Only the first list that reaches the once flag is applied; every later list is dropped.
void GraphicInfoDetector::ApplyCardList(const std::vector<GpuCard>& cards) {
  std::vector<GpuCard> copy = cards;
  std::call_once(card_list_applied_, [&] { ChooseSecondCard(std::move(copy)); });
}

// Takes the first vendor word present in the OpenGL vendor or renderer, and the first card whose
// name or manufacturer holds it gives the OpenGL driver fields. Example: cards [Intel, NVIDIA]
// with an NVIDIA renderer match at i = 1, so the Intel card becomes the second card. When no word
// matches the OpenGL strings, nothing changes and nothing is saved.
void GraphicInfoDetector::ChooseSecondCard(std::vector<GpuCard> cards) {
  if (cards.empty()) return;
  const GraphicFacts current = facts();
  for (const char* word : kVendorWords) {
    if (!ContainsNoCase(std::string_view(current.opengl_vendor), std::string_view(word)) &&
        !ContainsNoCase(std::string_view(current.opengl_renderer), std::string_view(word)))
      continue;
    size_t i = 0;
    while (i < cards.size() && !ContainsNoCase(std::string_view(cards[i].card_name), std::string_view(word)) &&
           !ContainsNoCase(std::string_view(cards[i].manufacturer), std::string_view(word)))
      ++i;
    {
      std::lock_guard lock(state_mutex_);
      if (i < cards.size()) {
        facts_.opengl_driver_version = cards[i].driver_version;
        facts_.opengl_driver_publish_date = cards[i].driver_date;
      }
      if (cards.size() >= 2) {
        // Whenever the match is not at index 0, including no match at all (i equals the size), the
        // second card is cards[0].
        const GpuCard& second = cards[i == 0 ? 1 : 0];
        facts_.second_gc_vendor = second.manufacturer;
        facts_.second_gc_renderer = second.card_name;
        facts_.second_gc_driver_version = second.driver_version;
        facts_.second_gc_driver_publish_date = second.driver_date;
        // Set to 2 whenever two or more cards were listed, however many there are.
        facts_.graphic_card_count = 2;
      }
    }
    // Called after the lock's scope closes, because SaveDxdiagValues takes state_mutex_ itself.
    SaveDxdiagValues();
    return;
  }
}

void GraphicInfoDetector::SaveDxdiagValues() {
  std::lock_guard lock(state_mutex_);
  const std::array<std::pair<const wchar_t*, const std::string*>, 6> texts = {{
      {L"OpenglDriverVersion", &facts_.opengl_driver_version},
      {L"OpenglDriverPublishDate", &facts_.opengl_driver_publish_date},
      {L"SecondGCVendor", &facts_.second_gc_vendor},
      {L"SecondGCRenderer", &facts_.second_gc_renderer},
      {L"SecondGCDriverVersion", &facts_.second_gc_driver_version},
      {L"SecondGCDriverPublishDate", &facts_.second_gc_driver_publish_date},
  }};
  // Empty values are not written, so whatever was stored before for those names stays. The card
  // count is written every time.
  for (const auto& [name, value] : texts)
    if (!value->empty()) WriteGraphicInfoString(name, *value, true);
  WriteGraphicInfoQword(L"GraphicCardCount", static_cast<uint64_t>(int64_t{facts_.graphic_card_count}), true);
}
