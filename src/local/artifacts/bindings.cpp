/*
 * Builds an artifact binding and fills its binding_hash by digesting the binding's JSON written
 * from a table that stops before that member. It also writes the two associated-data records as
 * compact JSON through their full tables.
 */
#include "local/artifacts/bindings.h"

#include <span>
#include <utility>

#include "local/artifacts/digest.h"

namespace mervok::local {

namespace {

using platform::MemberInfo;
using platform::RecordTraits;

// A span over the registered table, so the hashed form can be cut from it at compile time.
constexpr std::span<const MemberInfo> kBindingMembers = RecordTraits<LocalArtifactBinding>::members;
// Reordering the table so that binding_hash is no longer last breaks the build instead of silently
// hashing a different byte sequence.
static_assert(kBindingMembers.back().name == "binding_hash", "the hashed form drops exactly the last member");

// The same table without its last member, so both forms share every byte up to it.
constexpr platform::RecordInfo kHashedBinding{RecordTraits<LocalArtifactBinding>::name,
                                              kBindingMembers.first(kBindingMembers.size() - 1)};

}  // namespace

// Written by the same writer as the full record, so only the table differs between the two forms.
support::ByteBuffer hashed_artifact_binding_to_json(const LocalArtifactBinding& binding) {
  support::ByteBuffer out(128);
  platform::JsonWriter writer(out);
  platform::write_record(writer, kHashedBinding, &binding);
  return out;
}

LocalArtifactBinding build_local_artifact_binding(const LocalContentBinding& content, const ProtectionSubject& subject,
                                                  std::vector<std::string> binding_targets) {
  LocalArtifactBinding binding;
  // Set explicitly, so a rebuilt binding is always version 1 whatever its input.
  binding.version = 1;
  binding.tenant_id = content.tenant_id;
  binding.raw_cid = content.raw_cid;
  binding.content_digest = content.content_digest;
  binding.content_size_bytes = content.content_size_bytes;
  binding.workload = subject.workload;
  binding.resource = subject.resource;
  binding.purpose = subject.purpose;
  binding.labels = subject.labels;
  binding.attributes = subject.attributes;
  binding.binding_targets = std::move(binding_targets);
  // Computed last: the hashed table omits binding_hash, so its still-empty value does not enter
  // its own digest.
  binding.binding_hash = sha256_digest(hashed_artifact_binding_to_json(binding).view());
  return binding;
}

// Written with the full table, binding_hash included.
support::ByteBuffer envelope_aad_binding_to_json(const LocalEnvelopeAadBinding& aad) {
  return platform::write_json(aad);
}

support::ByteBuffer tdf_aad_binding_to_json(const LocalTdfAadBinding& aad) { return platform::write_json(aad); }

}  // namespace mervok::local
