// OpenSSL's libcrypto, opened on the first use of a key, a certificate, a
// digest or random bytes.
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/objects.h>
#include <openssl/param_build.h>
#include <openssl/params.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include "platform/lazy_library.hpp"

namespace {
// Shared by all the forwarders below, whichever thread calls first. If a library with this soname
// is already loaded in the process, dlopen returns that copy instead of loading a second one, so
// there is one set of OpenSSL state, its error queues included. A forwarder does no OpenSSL work
// of its own between the caller and the library, so ERR_get_error still finds the errors that the
// preceding call left on the same thread.
app_lib::platform::LazyLibrary lazy_libcrypto(TOLVKA_LIBRARY_SONAME);
} // namespace

// Names here must be the functions libcrypto exports, since the name is also turned into the
// string to look up. Header macros are therefore absent: OPENSSL_free expands to CRYPTO_free with
// a file and a line, so CRYPTO_free is what needs a forwarder, and EVP_PKEY_size stands for
// EVP_PKEY_get_size. HMAC has the longest list with seven types, which gives a1 to a7; the macros
// stop at eight. The OSSL_PARAM_construct functions return a structure by value, so the result
// type matters for the calling convention as well as for the compiler.
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const unsigned char*, ASN1_STRING_get0_data, const ASN1_STRING*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, ASN1_STRING_length, const ASN1_STRING*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, ASN1_STRING_type, const ASN1_STRING*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, ASN1_TIME_to_tm, const ASN1_TIME*, struct tm*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, ASN1_TYPE_free, ASN1_TYPE*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, ASN1_TYPE*, ASN1_TYPE_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, ASN1_TYPE_set1, ASN1_TYPE*, int, const void*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BIO_free, BIO*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, BIO*, BIO_new_mem_buf, const void*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, BN_CTX_free, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, BN_CTX*, BN_CTX_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, BIGNUM*, BN_bin2bn, const unsigned char*, int, BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_bn2bin, const BIGNUM*, unsigned char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_bn2binpad, const BIGNUM*, unsigned char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, char*, BN_bn2dec, const BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, BN_clear_free, BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_cmp, const BIGNUM*, const BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, BN_free, BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_is_zero, const BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_mod_add, BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, BIGNUM*, BN_mod_inverse, BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_mod_mul, BIGNUM*, const BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, BIGNUM*, BN_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_nnmod, BIGNUM*, const BIGNUM*, const BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, BN_num_bits, const BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, BN_set_flags, BIGNUM*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, CRYPTO_clear_free, void*, size_t, const char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, CRYPTO_free, void*, const char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EC_GROUP_free, EC_GROUP*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const BIGNUM*, EC_GROUP_get0_order, const EC_GROUP*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EC_GROUP*, EC_GROUP_new_by_curve_name, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EC_POINT_free, EC_POINT*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EC_POINT_get_affine_coordinates, const EC_GROUP*, const EC_POINT*, BIGNUM*,
                     BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EC_POINT_mul, const EC_GROUP*, EC_POINT*, const BIGNUM*, const EC_POINT*,
                     const BIGNUM*, BN_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EC_POINT*, EC_POINT_new, const EC_GROUP*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, ERR_clear_error)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, ERR_error_string_n, unsigned long, char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, unsigned long, ERR_get_error)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_CIPHER_CTX_free, EVP_CIPHER_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_CipherFinal_ex, EVP_CIPHER_CTX*, unsigned char*, int*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_CipherInit_ex, EVP_CIPHER_CTX*, const EVP_CIPHER*, ENGINE*,
                     const unsigned char*, const unsigned char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_CipherUpdate, EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*,
                     int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_Digest, const void*, size_t, unsigned char*, unsigned int*, const EVP_MD*,
                     ENGINE*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_DigestSign, EVP_MD_CTX*, unsigned char*, size_t*, const unsigned char*,
                     size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_DigestSignInit, EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*,
                     EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_DigestVerify, EVP_MD_CTX*, const unsigned char*, size_t,
                     const unsigned char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_DigestVerifyInit, EVP_MD_CTX*, EVP_PKEY_CTX**, const EVP_MD*, ENGINE*,
                     EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_KDF_CTX_free, EVP_KDF_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_KDF_CTX*, EVP_KDF_CTX_new, EVP_KDF*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_KDF_derive, EVP_KDF_CTX*, unsigned char*, size_t, const OSSL_PARAM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_KDF*, EVP_KDF_fetch, OSSL_LIB_CTX*, const char*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_KDF_free, EVP_KDF*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_MD_CTX_free, EVP_MD_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_MD_CTX*, EVP_MD_CTX_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY*, EVP_PKCS82PKEY, const PKCS8_PRIV_KEY_INFO*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_PKEY_CTX_free, EVP_PKEY_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_name, OSSL_LIB_CTX*, const char*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_from_pkey, OSSL_LIB_CTX*, EVP_PKEY*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_CTX_set_rsa_mgf1_md, EVP_PKEY_CTX*, const EVP_MD*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_CTX_set_rsa_oaep_md, EVP_PKEY_CTX*, const EVP_MD*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_CTX_set_rsa_padding, EVP_PKEY_CTX*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_CTX_set_rsa_pss_saltlen, EVP_PKEY_CTX*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_check, EVP_PKEY_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_eq, const EVP_PKEY*, const EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_encrypt, EVP_PKEY_CTX*, unsigned char*, size_t*,
                     const unsigned char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_encrypt_init, EVP_PKEY_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, EVP_PKEY_free, EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_fromdata, EVP_PKEY_CTX*, EVP_PKEY**, int, OSSL_PARAM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_fromdata_init, EVP_PKEY_CTX*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_get_base_id, const EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_get_bn_param, const EVP_PKEY*, const char*, BIGNUM**)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_get_size, const EVP_PKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, EVP_PKEY_get_utf8_string_param, const EVP_PKEY*, const char*, char*, size_t,
                     size_t*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY*, EVP_PKEY_new_raw_public_key, int, ENGINE*, const unsigned char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const EVP_CIPHER*, EVP_aes_256_cbc)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const EVP_MD*, EVP_blake2b512)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const EVP_MD*, EVP_sha256)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, unsigned char*, HMAC, const EVP_MD*, const void*, int, const unsigned char*,
                     size_t, unsigned char*, unsigned int*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const char*, OBJ_nid2sn, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, OBJ_obj2nid, const ASN1_OBJECT*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, OBJ_obj2txt, char*, int, const ASN1_OBJECT*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, OPENSSL_cleanse, void*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, OSSL_PARAM_BLD_free, OSSL_PARAM_BLD*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM_BLD*, OSSL_PARAM_BLD_new)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, OSSL_PARAM_BLD_push_BN, OSSL_PARAM_BLD*, const char*, const BIGNUM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM*, OSSL_PARAM_BLD_to_param, OSSL_PARAM_BLD*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM, OSSL_PARAM_construct_end)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM, OSSL_PARAM_construct_int, const char*, int*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM, OSSL_PARAM_construct_octet_string, const char*, void*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM, OSSL_PARAM_construct_uint64, const char*, uint64_t*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, OSSL_PARAM, OSSL_PARAM_construct_utf8_string, const char*, char*, size_t)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, OSSL_PARAM_free, OSSL_PARAM*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, PEM_read_bio, BIO*, char**, char**, unsigned char**, long*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, PKCS8_PRIV_KEY_INFO_free, PKCS8_PRIV_KEY_INFO*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, PKCS8_pkey_get0, const ASN1_OBJECT**, const unsigned char**, int*,
                     const X509_ALGOR**, const PKCS8_PRIV_KEY_INFO*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, RAND_bytes, unsigned char*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, unsigned char*, SHA256, const unsigned char*, size_t, unsigned char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, ASN1_STRING*, X509_NAME_ENTRY_get_data, const X509_NAME_ENTRY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, ASN1_OBJECT*, X509_NAME_ENTRY_get_object, const X509_NAME_ENTRY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, X509_NAME_ENTRY_set, const X509_NAME_ENTRY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, X509_NAME_entry_count, const X509_NAME*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, X509_NAME_ENTRY*, X509_NAME_get_entry, const X509_NAME*, int)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, X509_PUBKEY_get0_param, ASN1_OBJECT**, const unsigned char**, int*,
                     X509_ALGOR**, const X509_PUBKEY*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, X509_STORE_load_file, X509_STORE*, const char*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, void, X509_free, X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const ASN1_TIME*, X509_get0_notAfter, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const ASN1_TIME*, X509_get0_notBefore, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY*, X509_get0_pubkey, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, const ASN1_INTEGER*, X509_get0_serialNumber, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, X509_PUBKEY*, X509_get_X509_PUBKEY, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, X509_NAME*, X509_get_issuer_name, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, X509_NAME*, X509_get_subject_name, const X509*)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, PKCS8_PRIV_KEY_INFO*, d2i_PKCS8_PRIV_KEY_INFO, PKCS8_PRIV_KEY_INFO**,
                     const unsigned char**, long)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, EVP_PKEY*, d2i_PUBKEY, EVP_PKEY**, const unsigned char**, long)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, X509*, d2i_X509, X509**, const unsigned char**, long)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, i2d_ASN1_TYPE, const ASN1_TYPE*, unsigned char**)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, i2d_X509, const X509*, unsigned char**)
TOLVKA_LAZY_FUNCTION(lazy_libcrypto, int, i2d_X509_PUBKEY, const X509_PUBKEY*, unsigned char**)
