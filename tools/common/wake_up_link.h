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
    /// The signature over the bytes of `payload`, as base64url without padding; "" on failure.
    std::string sign(const std::string& payload) const;

  private:
    std::shared_ptr<EVP_PKEY> key_;
};

/// A wake-up link carrying `params` and `channel` for `appKey`: the payload is the base64 text of
/// the percent-escaped JSON object {"pr":…,"ch":…}, in the query item "d" appended to `base`
/// (default: https://clb-<key>.<base domain>/c). With a signer, "s" follows: the signature over
/// the payload exactly as "d" carries it once its query escapes are decoded.
std::string makeWakeUpLink(const std::string& appKey, const std::string& params,
                           const std::string& channel, const std::optional<std::string>& base,
                           const LinkSigner* signer = nullptr);

}  // namespace plovendale::links
