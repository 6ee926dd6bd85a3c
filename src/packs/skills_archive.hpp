#pragma once
// A pack folder as one document, and the signed archive: recognising it and checking its
// signature.
#include "packs/skills.hpp"

namespace qir::skills {

// The pack folder as one document; only a missing folder or an unreadable manifest fail,
// other unreadable parts are left out.
Result<SkillPackContent> load_pack_content(shell::App& app, std::string_view pack_id);
// Nothing when the text is no signed archive (not JSON, another format, a member missing or
// of the wrong kind); callers then treat it as an unsigned document.
std::optional<SignedQirPack> parse_signed_pack(std::string_view text);
// Never fails: anything that does not check out is `valid` false.
PackSignatureReport verify_signed_pack(const SignedQirPack& pack);
// Signs the canonical text of the content value with `key`; callers pass the device key,
// DEFAULT_SIGNER unless someone is named, and the current time in RFC 3339 form.
Result<SignedQirPack> sign_pack_content(const nlohmann::json& content, const signing::SigningKey& key, std::string signer,
                                        std::string signed_at);
// A signed archive as its file holds it: the members in declaration order, two-space indentation.
Result<std::string> signed_pack_text(const SignedQirPack& pack);

}  // namespace qir::skills
