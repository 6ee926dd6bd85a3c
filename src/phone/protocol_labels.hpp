#pragma once
// The fixed ASCII labels that open every text this computer and QIR Mobile sign, hash or
// mix into a key derivation. The phone app holds the same values; changing one breaks
// every pairing and session, so they only change together with the phone side.
#include <string_view>

namespace qir::protocol_labels {

// End-to-end: the envelope's associated data and every key derivation of a session.
inline constexpr std::string_view E2E = "qir-e2e/v2";
// The one-message pairing of the retiring server-keyed relay (signed by the phone).
inline constexpr std::string_view LEGACY_PAIRING = "qir-pair/v1";
// The pairing transcript whose digest gives the session id and the pairing code.
inline constexpr std::string_view PAIRING = "qir-pair/v2";
// The offer text that the phone's identity key signs as its proof of possession.
inline constexpr std::string_view PAIRING_OFFER = "qir-pair-offer/v2";
// The confirmation text that the phone signs once the user compared the pairing code.
inline constexpr std::string_view PAIRING_CONFIRM = "qir-pair-confirm/v2";
// The approval proof that the phone signs when it approves a tool call.
inline constexpr std::string_view APPROVAL = "qir-approval/v1";

// The labels that name a sealed job's field: the phone seals the prompt, this desktop the
// response text and the error message.
inline constexpr std::string_view JOB_PROMPT = "job.prompt";
inline constexpr std::string_view JOB_RESPONSE_TEXT = "job.response_text";
inline constexpr std::string_view JOB_ERROR_MESSAGE = "job.error_message";

static_assert(E2E.size() == 10);
static_assert(LEGACY_PAIRING.size() == 11);
static_assert(PAIRING.size() == 11);
static_assert(PAIRING_OFFER.size() == 17);
static_assert(PAIRING_CONFIRM.size() == 19);
static_assert(APPROVAL.size() == 15);

}  // namespace qir::protocol_labels
