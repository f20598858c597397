// OpenSSL's libcrypto, opened on the first use of a key, a certificate, a
// digest or random bytes.
#include "platform/lazy_stubs.hpp"

namespace {
app_lib::platform::LazyLibrary lazy_libcrypto("libcrypto.so.3");
} // namespace

// clang-format off
#define TOLVKA_LIBCRYPTO_FUNCTIONS(p, X) \
    X(p, 0, ASN1_STRING_get0_data) \
    X(p, 1, ASN1_STRING_length) \
    X(p, 2, ASN1_STRING_type) \
    X(p, 3, ASN1_TIME_to_tm) \
    X(p, 4, ASN1_TYPE_free) \
    X(p, 5, ASN1_TYPE_new) \
    X(p, 6, ASN1_TYPE_set1) \
    X(p, 7, BIO_free) \
    X(p, 8, BIO_new_mem_buf) \
    X(p, 9, BN_CTX_free) \
    X(p, 10, BN_CTX_new) \
    X(p, 11, BN_bin2bn) \
    X(p, 12, BN_bn2bin) \
    X(p, 13, BN_bn2binpad) \
    X(p, 14, BN_bn2dec) \
    X(p, 15, BN_clear_free) \
    X(p, 16, BN_cmp) \
    X(p, 17, BN_free) \
    X(p, 18, BN_is_zero) \
    X(p, 19, BN_mod_add) \
    X(p, 20, BN_mod_inverse) \
    X(p, 21, BN_mod_mul) \
    X(p, 22, BN_new) \
    X(p, 23, BN_nnmod) \
    X(p, 24, BN_num_bits) \
    X(p, 25, BN_set_flags) \
    X(p, 26, CRYPTO_clear_free) \
    X(p, 27, CRYPTO_free) \
    X(p, 28, EC_GROUP_free) \
    X(p, 29, EC_GROUP_get0_order) \
    X(p, 30, EC_GROUP_new_by_curve_name) \
    X(p, 31, EC_POINT_free) \
    X(p, 32, EC_POINT_get_affine_coordinates) \
    X(p, 33, EC_POINT_mul) \
    X(p, 34, EC_POINT_new) \
    X(p, 35, ERR_clear_error) \
    X(p, 36, ERR_error_string_n) \
    X(p, 37, ERR_get_error) \
    X(p, 38, EVP_CIPHER_CTX_free) \
    X(p, 39, EVP_CIPHER_CTX_new) \
    X(p, 40, EVP_CipherFinal_ex) \
    X(p, 41, EVP_CipherInit_ex) \
    X(p, 42, EVP_CipherUpdate) \
    X(p, 43, EVP_Digest) \
    X(p, 44, EVP_DigestSign) \
    X(p, 45, EVP_DigestSignInit) \
    X(p, 46, EVP_DigestVerify) \
    X(p, 47, EVP_DigestVerifyInit) \
    X(p, 48, EVP_KDF_CTX_free) \
    X(p, 49, EVP_KDF_CTX_new) \
    X(p, 50, EVP_KDF_derive) \
    X(p, 51, EVP_KDF_fetch) \
    X(p, 52, EVP_KDF_free) \
    X(p, 53, EVP_MD_CTX_free) \
    X(p, 54, EVP_MD_CTX_new) \
    X(p, 55, EVP_PKCS82PKEY) \
    X(p, 56, EVP_PKEY_CTX_free) \
    X(p, 57, EVP_PKEY_CTX_new_from_name) \
    X(p, 58, EVP_PKEY_CTX_new_from_pkey) \
    X(p, 59, EVP_PKEY_CTX_set_rsa_mgf1_md) \
    X(p, 60, EVP_PKEY_CTX_set_rsa_oaep_md) \
    X(p, 61, EVP_PKEY_CTX_set_rsa_padding) \
    X(p, 62, EVP_PKEY_CTX_set_rsa_pss_saltlen) \
    X(p, 63, EVP_PKEY_check) \
    X(p, 64, EVP_PKEY_encrypt) \
    X(p, 65, EVP_PKEY_encrypt_init) \
    X(p, 66, EVP_PKEY_free) \
    X(p, 67, EVP_PKEY_fromdata) \
    X(p, 68, EVP_PKEY_fromdata_init) \
    X(p, 69, EVP_PKEY_get_base_id) \
    X(p, 70, EVP_PKEY_get_bn_param) \
    X(p, 71, EVP_PKEY_get_size) \
    X(p, 72, EVP_PKEY_get_utf8_string_param) \
    X(p, 73, EVP_PKEY_new_raw_public_key) \
    X(p, 74, EVP_aes_256_cbc) \
    X(p, 75, EVP_sha256) \
    X(p, 76, HMAC) \
    X(p, 77, OBJ_nid2sn) \
    X(p, 78, OBJ_obj2nid) \
    X(p, 79, OBJ_obj2txt) \
    X(p, 80, OPENSSL_cleanse) \
    X(p, 81, OSSL_PARAM_BLD_free) \
    X(p, 82, OSSL_PARAM_BLD_new) \
    X(p, 83, OSSL_PARAM_BLD_push_BN) \
    X(p, 84, OSSL_PARAM_BLD_to_param) \
    X(p, 85, OSSL_PARAM_construct_end) \
    X(p, 86, OSSL_PARAM_construct_int) \
    X(p, 87, OSSL_PARAM_construct_octet_string) \
    X(p, 88, OSSL_PARAM_construct_uint64) \
    X(p, 89, OSSL_PARAM_construct_utf8_string) \
    X(p, 90, OSSL_PARAM_free) \
    X(p, 91, PEM_read_bio) \
    X(p, 92, PKCS8_PRIV_KEY_INFO_free) \
    X(p, 93, PKCS8_pkey_get0) \
    X(p, 94, RAND_bytes) \
    X(p, 95, SHA256) \
    X(p, 96, X509_NAME_ENTRY_get_data) \
    X(p, 97, X509_NAME_ENTRY_get_object) \
    X(p, 98, X509_NAME_ENTRY_set) \
    X(p, 99, X509_NAME_entry_count) \
    X(p, 100, X509_NAME_get_entry) \
    X(p, 101, X509_PUBKEY_get0_param) \
    X(p, 102, X509_STORE_load_file) \
    X(p, 103, X509_free) \
    X(p, 104, X509_get0_notAfter) \
    X(p, 105, X509_get0_notBefore) \
    X(p, 106, X509_get0_serialNumber) \
    X(p, 107, X509_get_X509_PUBKEY) \
    X(p, 108, X509_get_issuer_name) \
    X(p, 109, X509_get_subject_name) \
    X(p, 110, d2i_PKCS8_PRIV_KEY_INFO) \
    X(p, 111, d2i_PUBKEY) \
    X(p, 112, d2i_X509) \
    X(p, 113, i2d_ASN1_TYPE) \
    X(p, 114, i2d_X509) \
    X(p, 115, i2d_X509_PUBKEY)
// clang-format on

TOLVKA_LAZY_STUBS(tolvka_libcrypto, lazy_libcrypto, TOLVKA_LIBCRYPTO_FUNCTIONS)
