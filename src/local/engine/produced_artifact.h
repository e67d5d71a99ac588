#pragma once
// A newly produced artifact as its workflow's result document holds it: the
// record, the exact bytes written for it, and the digest of those bytes. The
// bytes are written once, in place, inside the result document: the record
// member of the wrapper is those bytes, and artifact_bytes_b64 is their base64
// taken from there.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include "local/artifacts/detached_signature_artifact.h"
#include "local/artifacts/digest.h"
#include "local/artifacts/envelope_artifact.h"
#include "local/artifacts/tdf_artifact.h"
#include "local/engine/artifact_input.h"
#include "local/engine/preparation.h"
#include "platform/model/record_mapping.h"
#include "platform/plans/artifact_registration.h"
#include "platform/plans/evidence_ingestion.h"
#include "platform/plans/key_access_plan.h"
#include "support/base64.h"
#include "support/byte_buffer.h"
#include "support/sdk_error.h"

namespace mervok::local {

template <class Artifact>
struct ProducedArtifact {
  Artifact record;
  std::string_view bytes;  // inside the result document that holds this wrapper
  std::string digest;
};

// Room kept after an artifact for what its workflow writes last (the wrapper's
// digest and the registration and evidence answers), so that the document is
// allocated once at its final size in the common case.
inline constexpr std::size_t kDocumentTailRoom = 16 * 1024;

// Asks for room before a large member is written in place: `size` bytes of it
// and everything that follows it in the document.
using ReserveRoom = std::function<void(std::size_t size)>;

// Writes the wrapper at the writer's end. `seal(writer, reserve)` writes the
// artifact there and returns its record; it calls reserve once with the size of
// its large member just before writing it. The wrapper's bytes view is valid
// until the document grows again.
template <class Artifact, class Seal>
Result<std::size_t> write_produced_artifact(platform::JsonWriter& w, ProducedArtifact<Artifact>& produced, Seal seal) {
  support::ByteBuffer& out = w.buffer();
  const auto& info = platform::record_info<ProducedArtifact<Artifact>>;
  platform::StagedRecordWriter wrapper(w, info, &produced);
  wrapper.write_through_key(info.members[0].name);
  const std::size_t start = out.size();
  const ReserveRoom reserve = [&](std::size_t size) {
    const std::size_t artifact = out.size() - start + size + 256;
    out.reserve(out.size() + artifact + support::base64_encoded_length(artifact) + kDocumentTailRoom);
  };
  auto record = seal(w, reserve);
  if (!record) return unexpected(std::move(record).error());
  produced.record = std::move(*record);
  const std::size_t size = out.size() - start;
  out.reserve(out.size() + support::base64_encoded_length(size) + kDocumentTailRoom);
  produced.bytes = out.view().substr(start, size);
  produced.digest = sha256_digest(produced.bytes);
  wrapper.finish();
  return start;
}

// A workflow's result document, written as the workflow goes: the members
// known before its one large member, that member written in place by its
// producer, and the rest once the platform has answered. `Record` holds the
// document it is written to; its views into the document are re-pointed when
// the document is complete.
template <class Record>
class ResultDocument {
 public:
  explicit ResultDocument(Record& record)
      : record_(record), writer_(record.document), staged_(writer_, platform::record_info<Record>, &record) {
    // It holds plaintext or its base64 (staged, or opened into it) until it
    // is handed over; a workflow that fails leaves none of it behind.
    record.document.hold_secrets();
    record.document.reserve(4096);
  }
  // Writes the members before `name`, then its value as `write` writes it.
  template <class Write>
  auto write_in_place(std::string_view name, Write write) {
    staged_.write_through_key(name);
    in_place_at_ = record_.document.size();
    auto outcome = write(writer_);
    in_place_size_ = record_.document.size() - in_place_at_;
    return outcome;
  }
  // The new artifact, in place: its wrapper, with the artifact that seal writes.
  template <class Seal>
  Result<void> write_artifact(Seal seal) {
    return write_in_place("artifact", [&](platform::JsonWriter& w) -> Result<void> {
      auto at = write_produced_artifact(w, record_.artifact, std::move(seal));
      if (!at) return unexpected(std::move(at).error());
      artifact_at_ = *at;
      return {};
    });
  }
  // The members after the one in place.
  void finish() {
    staged_.finish();
    const std::string_view document = record_.document.view();
    if constexpr (requires { record_.artifact.bytes; }) {
      record_.artifact.bytes = document.substr(artifact_at_, record_.artifact.bytes.size());
    }
    if constexpr (requires { record_.plaintext_b64.borrowed; }) {
      record_.plaintext_b64.borrowed = document.substr(in_place_at_ + 1, in_place_size_ - 2);  // inside the quotes
    }
  }

 private:
  Record& record_;
  platform::JsonWriter writer_;
  platform::StagedRecordWriter staged_;
  std::size_t in_place_at_ = 0;
  std::size_t in_place_size_ = 0;
  std::size_t artifact_at_ = 0;
};

// An access result's artifact member: the record it read, written again in
// place. The text of its member `name`, where it was read without escapes, is
// moved down from where `input` decoded it, with `room` kept after it for the
// rest of the document. Returns where that text stands in the document.
template <class Record, class Artifact>
std::size_t write_read_artifact(ResultDocument<Record>& document, const Artifact& artifact, std::string_view name,
                                const platform::TextRef& text, ArtifactInput& input, std::size_t room) {
  return document.write_in_place("artifact", [&](platform::JsonWriter& w) {
    platform::StagedRecordWriter staged(w, platform::record_info<Artifact>, &artifact);
    std::size_t at = 0;
    if (text.is_borrowed) {
      staged.write_through_key(name);
      w.raw('"');
      at = w.buffer().size();
      input.move_part_to_end(text.borrowed, room);
      w.raw('"');
    } else {
      at = staged.write_through(name) + 1;  // inside the quotes
    }
    staged.finish();
    return at;
  });
}

// The record member: the bytes themselves, already the record's JSON.
struct PreSerializedCodec {
  static void write(platform::JsonWriter& w, std::string_view json) { w.raw(json); }
};
// Raw bytes written as their base64 text, encoded straight into the output.
struct Base64BytesCodec {
  static void write(platform::JsonWriter& w, std::string_view bytes) {
    w.raw('"');
    support::base64_encode_append(bytes, w.buffer());
    w.raw('"');
  }
};

// What protect and sign return: the preparation, the key-access answer, the
// new artifact, its registration and the evidence answer, and this result as
// JSON (the member table below), written as the workflow went.
template <class Artifact>
struct LocalProtectResult {
  PreparedLocalProtection prepared;
  platform::SdkKeyAccessPlanResponse key_access_plan;
  ProducedArtifact<Artifact> artifact;
  platform::SdkArtifactRegisterResponse artifact_registration;
  platform::SdkEvidenceIngestResponse evidence;
  support::ByteBuffer document;
};

}  // namespace mervok::local

namespace mervok::platform {

template <class Artifact>
struct RecordTraits<local::LocalProtectResult<Artifact>> {
  using R = local::LocalProtectResult<Artifact>;
  static constexpr std::string_view name = "LocalProtectResult";
  static constexpr MemberInfo members[] = {
      required<&R::prepared>("prepared"), required<&R::key_access_plan>("key_access_plan"),
      required<&R::artifact>("artifact"), required<&R::artifact_registration>("artifact_registration"),
      required<&R::evidence>("evidence"),
  };
};

template <class Artifact, const char* RecordName>
struct ProducedArtifactTraits {
  using R = local::ProducedArtifact<Artifact>;
  static constexpr MemberInfo members[] = {
      required<&R::bytes, local::PreSerializedCodec>(RecordName),
      required<&R::bytes, local::Base64BytesCodec>("artifact_bytes_b64"),
      required<&R::digest>("artifact_digest"),
  };
};
inline constexpr char kEnvelopeMember[] = "envelope";
inline constexpr char kTdfMember[] = "tdf";
inline constexpr char kDetachedSignatureMember[] = "detached_signature";

template <>
struct RecordTraits<local::ProducedArtifact<local::LocalEnvelopeArtifact>>
    : ProducedArtifactTraits<local::LocalEnvelopeArtifact, kEnvelopeMember> {};
template <>
struct RecordTraits<local::ProducedArtifact<local::LocalTdfArtifact>>
    : ProducedArtifactTraits<local::LocalTdfArtifact, kTdfMember> {};
template <>
struct RecordTraits<local::ProducedArtifact<local::LocalDetachedSignatureArtifact>>
    : ProducedArtifactTraits<local::LocalDetachedSignatureArtifact, kDetachedSignatureMember> {};

}  // namespace mervok::platform
