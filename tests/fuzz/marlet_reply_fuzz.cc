// The report SDK's reply path and struct readers over arbitrary bytes. The first byte
// picks the entry point, so one corpus reaches past the cipher too:
//   0: a whole reply frame (socket response, then body under the fixed key)
//   1: a deciphered, inflated body (reply packet, "detail", response package)
//   2: the protocol structs' readers
//   3: gzip inflation
// Any input must end in success or a clean failure.
#include <cstdint>
#include <cstdlib>

#include "marlet_sdk/src/report/codec/tagged_codec.h"
#include "marlet_sdk/src/report/packaging/request_packaging.h"

namespace {

void Check(int rc) {
  if (rc != Marlet::kCodecOk && rc != Marlet::kCodecDecodeError) std::abort();
}

template <typename T>
void ReadAs(int (*make)(T**), void (*destroy)(T*), const uint8_t* data, size_t size, bool as_struct) {
  T* value = nullptr;
  if (make(&value) != Marlet::kCodecOk) return;
  Marlet::CodecStream* s = Marlet::MakeCodecStream();
  if (s && Marlet::CodecStreamSetBytes(s, data, static_cast<uint32_t>(size)) == Marlet::kCodecOk)
    Check(as_struct ? Marlet::ReadStruct(s, &value->base, true) : Marlet::ReadFields(&value->base, s));
  Marlet::DestroyCodecStream(s);
  destroy(value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Marlet::SetPackageKeyForTesting("0123456789ABCDEF");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > (1u << 20)) return 0;
  const uint8_t mode = data[0] % 4;
  const uint8_t* bytes = data + 1;
  const size_t n = size - 1;
  switch (mode) {
    case 0: {
      auto socket = Marlet::DecodeSocketResponse(bytes, n);
      if (socket) Marlet::DecodeResponseBody(socket->body->data, socket->body->length);
      break;
    }
    case 1: Marlet::DecodeReplyPlain(bytes, n); break;
    case 2:
      ReadAs(Marlet::MakeEventRecord, Marlet::DestroyEventRecord, bytes, n, true);
      ReadAs(Marlet::MakeRequestPackage, Marlet::DestroyRequestPackage, bytes, n, false);
      ReadAs(Marlet::MakeResponsePackage, Marlet::DestroyResponsePackage, bytes, n, true);
      ReadAs(Marlet::MakeSocketRequestPackage, Marlet::DestroySocketRequestPackage, bytes, n, false);
      ReadAs(Marlet::MakeSocketResponsePackage, Marlet::DestroySocketResponsePackage, bytes, n, false);
      break;
    case 3: {
      std::string out;
      Marlet::GzipDecompress(bytes, n, &out);
      break;
    }
  }
  return 0;
}
