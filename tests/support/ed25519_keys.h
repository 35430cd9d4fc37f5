#pragma once

namespace plovendale::test {

// A fixed Ed25519 key pair for signing wake-up links (PKCS#8 private key, SubjectPublicKeyInfo
// public key): the tests need a key the library has never seen, not a secret one.
inline constexpr const char* kLinkPrivateKeyPEM =
    "-----BEGIN PRIVATE KEY-----\n"
    "MC4CAQAwBQYDK2VwBCIEIBgrOM0Y0ySSpKh4Fri0w5Gbg5IuQaFoVQNqYm5KCchM\n"
    "-----END PRIVATE KEY-----\n";
inline constexpr const char* kLinkPublicKeyPEM =
    "-----BEGIN PUBLIC KEY-----\n"
    "MCowBQYDK2VwAyEAR0TqYOyx1Gg3CbN19GgXYoh92drUKW7tHvT9MoadCvA=\n"
    "-----END PUBLIC KEY-----\n";

}  // namespace plovendale::test
