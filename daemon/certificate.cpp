// The GUI's self-signed certificate, made with OpenSSL.
#include "daemon/certificate.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "foundation/platform.h"

namespace {

constexpr int RSA_BITS = 2048;
// Ten years of 365 days, leap days not counted: 315,360,000 seconds, which still fits a 32-bit
// long.
constexpr long VALIDITY_SECONDS = 10L * 365 * 24 * 3600;
// Validity starts a day in the past, so a client whose clock runs up to a day behind does not see
// a certificate that is not valid yet.
constexpr long CLOCK_SKEW_SECONDS = 24 * 3600;
const char CERTIFICATE_NAME[] = "localhost";
const char ALTERNATIVE_NAMES[] = "DNS:localhost,IP:127.0.0.1";

struct BioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct KeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
    void operator()(X509* c) const { X509_free(c); }
};
struct ExtFree {
    void operator()(X509_EXTENSION* e) const { X509_EXTENSION_free(e); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;
using CertPtr = std::unique_ptr<X509, CertFree>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, ExtFree>;

// The certificate stands as both issuer and subject in the context because it is self-signed.
// X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends it after the
// extensions already there.
bool addExtension(X509* cert, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
    ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
    return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

bool setRandomSerial(X509* cert) {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return false;
    bytes[0] &= 0x7f;  // a positive serial number
    BIGNUM* number = BN_bin2bn(bytes, sizeof bytes, nullptr);
    // The number is written into the serial object the certificate already owns, so only the
    // BIGNUM needs freeing here.
    bool done = number && BN_to_ASN1_INTEGER(number, X509_get_serialNumber(cert)) != nullptr;
    BN_free(number);
    return done;
}

CertPtr selfSignedCertificate(EVP_PKEY* key) {
    CertPtr cert(X509_new());
    // Version numbers count from zero: 2 means X.509 v3, the version that allows extensions.
    if (!cert || X509_set_version(cert.get(), 2) != 1 || !setRandomSerial(cert.get())) return nullptr;
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -CLOCK_SKEW_SECONDS);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), VALIDITY_SECONDS);
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, (const unsigned char*)CERTIFICATE_NAME, -1, -1, 0) != 1 ||
        X509_set_issuer_name(cert.get(), name) != 1 || X509_set_pubkey(cert.get(), key) != 1)
        return nullptr;
    // This has to follow X509_set_pubkey, because the "hash" value of the subject key identifier
    // is computed from the certificate's public key.
    if (!addExtension(cert.get(), NID_subject_alt_name, ALTERNATIVE_NAMES) ||
        !addExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
        !addExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") ||
        !addExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
        !addExtension(cert.get(), NID_subject_key_identifier, "hash"))
        return nullptr;
    // Signing comes last since the signature covers every field set above. X509_sign returns the
    // signature's length, so 0 is the failure value.
    if (X509_sign(cert.get(), key, EVP_sha256()) == 0) return nullptr;
    return cert;
}

// The key and the certificate as PEM text, key first.
bool pemText(EVP_PKEY* key, X509* cert, std::string* text) {
    BioPtr bio(BIO_new(BIO_s_mem()));
    // With no cipher given the key is written unencrypted; what protects it on disk is the 0600
    // mode the caller gives the file.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr) != 1 ||
        PEM_write_bio_X509(bio.get(), cert) != 1)
        return false;
    char* data = nullptr;
    // `data` points into the BIO's own memory, so the text is copied out before `bio` is freed.
    long length = BIO_get_mem_data(bio.get(), &data);
    if (length <= 0 || !data) return false;
    text->assign(data, (size_t)length);
    return true;
}

}  // namespace

bool gui_certificate_usable(const std::string& pemPath) {
    BioPtr bio(BIO_new_file(pemPath.c_str(), "r"));
    if (!bio) return false;
    KeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    // Rewinding lets the certificate be found on either side of the key in the file. On a file
    // BIO, BIO_reset returns 0 for success, unlike most OpenSSL calls.
    if (!key || BIO_reset(bio.get()) != 0) return false;
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert || X509_check_private_key(cert.get(), key.get()) != 1) return false;
    // The comparison gives 0 for a date it cannot read, so that counts as unusable, like an
    // expired one.
    return X509_cmp_current_time(X509_get0_notAfter(cert.get())) > 0;
}

int make_gui_certificate_if_missing(const std::string& pemPath) {
    if (gui_certificate_usable(pemPath)) return 0;
    KeyPtr key(EVP_RSA_gen(RSA_BITS));
    if (!key) return -1;
    CertPtr cert = selfSignedCertificate(key.get());
    std::string text;
    if (!cert || !pemText(key.get(), cert.get(), &text)) return -1;
    int written = writeFileAtomically(pemPath.c_str(), text, 0600);
    // The text holds the private key, so it is overwritten whether or not the write succeeded,
    // before the string releases its memory.
    OPENSSL_cleanse(text.data(), text.size());
    return written ? 0 : -1;
}
