#pragma once

#include <memory>
#include <optional>
#include <string>

typedef struct evp_pkey_st EVP_PKEY;

namespace plovendale::links {

/// Signs wake-up link payloads with an Ed25519 private key.
class LinkSigner {
  public:
    /// The key in PEM text ("-----BEGIN PRIVATE KEY-----"); nothing when it is not an Ed25519
    /// private key.
    static std::optional<LinkSigner> fromPEM(const std::string& pem);
    /// The same, read from a file.
    static std::optional<LinkSigner> fromFile(const std::string& path);
    /// The signature of a link for `appKey` with the "d" value `payload` and the expiry "e"
    /// (`expiry`, "" for none), as base64url without padding; "" on failure. The signed message
    /// is the three fields as netstrings ("<decimal length>:<bytes>,"), in that order.
    std::string sign(const std::string& appKey, const std::string& payload,
                     const std::string& expiry) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

/// A wake-up link carrying `params` and `channel` for `appKey`: the payload is the base64 text of
/// the percent-escaped JSON object {"pr":…,"ch":…}, in the query item "d" appended to `base`
/// (default: https://clb-<key>.<base domain>/c). With `expires` (seconds since 1970), "e" follows.
/// With a signer, "s" comes last: the signature over `appKey`, the payload exactly as "d" carries
/// it once its query escapes are decoded, and the text of "e".
std::string makeWakeUpLink(const std::string& appKey, const std::string& params,
                           const std::string& channel, const std::optional<std::string>& base,
                           const LinkSigner* signer = nullptr,
                           std::optional<long long> expires = std::nullopt);

}  // namespace plovendale::links
