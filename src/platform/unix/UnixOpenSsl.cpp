// The OpenSSL functions this library calls, each defined here under its own
// name (hidden, so neither exported nor seen by other libraries) and passing
// its call on to libssl.so.3 or libcrypto.so.3, loaded at the first call
// (LazyLibrary). The callers include OpenSSL's headers and call OpenSSL as
// usual; the linker binds their calls to these definitions, so the shared
// object needs neither library at load time. A new OpenSSL call needs one
// line below: without it the link fails on the undefined name
// (-Wl,--no-undefined). The compiler checks each line against OpenSSL's own
// declaration (a C function cannot be overloaded).
//
// When the library cannot be loaded every call fails as OpenSSL's own calls
// fail: null or 0, and nothing for the calls without a result. TlsConnect
// checks the loading first and reports it.
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <type_traits>

#include "platform/unix/LazyLibrary.h"

namespace quor::sys::unix_impl {
namespace {

template <typename Result>
Result Nothing() {
    if constexpr (!std::is_void_v<Result>) return Result{};
}

}  // namespace
}  // namespace quor::sys::unix_impl

// The function's address is looked up once (a static: thread-safe).
#define QUOR_FORWARD(Result, Name, Params, Args)                                           \
    extern "C" __attribute__((visibility("hidden"))) Result Name Params {                  \
        using Function = Result(*) Params;                                                 \
        static const auto real = reinterpret_cast<Function>(                               \
            quor::sys::unix_impl::OpenSslLibrary().Find(#Name));                           \
        if (!real) return quor::sys::unix_impl::Nothing<Result>();                         \
        return real Args;                                                                  \
    }

// libssl
QUOR_FORWARD(int, OPENSSL_init_ssl, (uint64_t a0, const OPENSSL_INIT_SETTINGS * a1), (a0, a1))
QUOR_FORWARD(long, SSL_CTX_ctrl, (SSL_CTX * a0, int a1, long a2, void * a3), (a0, a1, a2, a3))
QUOR_FORWARD(void, SSL_CTX_free, (SSL_CTX * a0), (a0))
QUOR_FORWARD(X509_STORE *, SSL_CTX_get_cert_store, (const SSL_CTX * a0), (a0))
QUOR_FORWARD(SSL_CTX *, SSL_CTX_new, (const SSL_METHOD * a0), (a0))
QUOR_FORWARD(void, SSL_CTX_sess_set_new_cb, (SSL_CTX * a0, int (*a1)(struct ssl_st *ssl, SSL_SESSION *sess)), (a0, a1))
QUOR_FORWARD(int, SSL_CTX_set_default_verify_paths, (SSL_CTX * a0), (a0))
QUOR_FORWARD(uint64_t, SSL_CTX_set_options, (SSL_CTX * a0, uint64_t a1), (a0, a1))
QUOR_FORWARD(void, SSL_CTX_set_verify, (SSL_CTX * a0, int a1, SSL_verify_cb a2), (a0, a1, a2))
QUOR_FORWARD(SSL_SESSION *, SSL_SESSION_dup, (const SSL_SESSION * a0), (a0))
QUOR_FORWARD(void, SSL_SESSION_free, (SSL_SESSION * a0), (a0))
QUOR_FORWARD(int, SSL_SESSION_is_resumable, (const SSL_SESSION * a0), (a0))
QUOR_FORWARD(int, SSL_connect, (SSL * a0), (a0))
QUOR_FORWARD(long, SSL_ctrl, (SSL * a0, int a1, long a2, void * a3), (a0, a1, a2, a3))
QUOR_FORWARD(void, SSL_free, (SSL * a0), (a0))
QUOR_FORWARD(X509_VERIFY_PARAM *, SSL_get0_param, (SSL * a0), (a0))
QUOR_FORWARD(X509 *, SSL_get0_peer_certificate, (const SSL * a0), (a0))
QUOR_FORWARD(SSL_CTX *, SSL_get_SSL_CTX, (const SSL * a0), (a0))
QUOR_FORWARD(int, SSL_get_error, (const SSL * a0, int a1), (a0, a1))
QUOR_FORWARD(void *, SSL_get_ex_data, (const SSL * a0, int a1), (a0, a1))
QUOR_FORWARD(struct stack_st_X509 *, SSL_get_peer_cert_chain, (const SSL * a0), (a0))
QUOR_FORWARD(long, SSL_get_verify_result, (const SSL * a0), (a0))
QUOR_FORWARD(SSL *, SSL_new, (SSL_CTX * a0), (a0))
QUOR_FORWARD(int, SSL_pending, (const SSL * a0), (a0))
QUOR_FORWARD(int, SSL_read, (SSL * a0, void * a1, int a2), (a0, a1, a2))
QUOR_FORWARD(int, SSL_session_reused, (const SSL * a0), (a0))
QUOR_FORWARD(void, SSL_set_bio, (SSL * a0, BIO * a1, BIO * a2), (a0, a1, a2))
QUOR_FORWARD(void, SSL_set_connect_state, (SSL * a0), (a0))
QUOR_FORWARD(int, SSL_set_ex_data, (SSL * a0, int a1, void * a2), (a0, a1, a2))
QUOR_FORWARD(int, SSL_set_session, (SSL * a0, SSL_SESSION * a1), (a0, a1))
QUOR_FORWARD(int, SSL_shutdown, (SSL * a0), (a0))
QUOR_FORWARD(int, SSL_write, (SSL * a0, const void * a1, int a2), (a0, a1, a2))
QUOR_FORWARD(const SSL_METHOD *, TLS_client_method, (), ())

// libcrypto
QUOR_FORWARD(void, BIO_clear_flags, (BIO * a0, int a1), (a0, a1))
QUOR_FORWARD(void *, BIO_get_data, (BIO * a0), (a0))
QUOR_FORWARD(int, BIO_get_new_index, (), ())
QUOR_FORWARD(void, BIO_meth_free, (BIO_METHOD * a0), (a0))
QUOR_FORWARD(BIO_METHOD *, BIO_meth_new, (int a0, const char * a1), (a0, a1))
QUOR_FORWARD(int, BIO_meth_set_create, (BIO_METHOD * a0, int (*a1)(BIO *)), (a0, a1))
QUOR_FORWARD(int, BIO_meth_set_ctrl, (BIO_METHOD * a0, long (*a1)(BIO *, int, long, void *)), (a0, a1))
QUOR_FORWARD(int, BIO_meth_set_read, (BIO_METHOD * a0, int (*a1)(BIO *, char *, int)), (a0, a1))
QUOR_FORWARD(int, BIO_meth_set_write, (BIO_METHOD * a0, int (*a1)(BIO *, const char *, int)), (a0, a1))
QUOR_FORWARD(BIO *, BIO_new, (const BIO_METHOD * a0), (a0))
QUOR_FORWARD(void, BIO_set_data, (BIO * a0, void * a1), (a0, a1))
QUOR_FORWARD(void, BIO_set_flags, (BIO * a0, int a1), (a0, a1))
QUOR_FORWARD(void, BIO_set_init, (BIO * a0, int a1), (a0, a1))
QUOR_FORWARD(int, BIO_test_flags, (const BIO * a0, int a1), (a0, a1))
QUOR_FORWARD(void, ERR_clear_error, (), ())
QUOR_FORWARD(unsigned long, ERR_peek_error, (), ())
QUOR_FORWARD(int, OPENSSL_sk_num, (const OPENSSL_STACK * a0), (a0))
QUOR_FORWARD(void *, OPENSSL_sk_value, (const OPENSSL_STACK * a0, int a1), (a0, a1))
QUOR_FORWARD(X509 *, X509_OBJECT_get0_X509, (const X509_OBJECT * a0), (a0))
QUOR_FORWARD(void, X509_STORE_CTX_free, (X509_STORE_CTX * a0), (a0))
QUOR_FORWARD(X509_VERIFY_PARAM *, X509_STORE_CTX_get0_param, (const X509_STORE_CTX * a0), (a0))
QUOR_FORWARD(int, X509_STORE_CTX_get_error, (const X509_STORE_CTX * a0), (a0))
QUOR_FORWARD(int, X509_STORE_CTX_init, (X509_STORE_CTX * a0, X509_STORE * a1, X509 * a2, struct stack_st_X509 * a3), (a0, a1, a2, a3))
QUOR_FORWARD(X509_STORE_CTX *, X509_STORE_CTX_new, (), ())
QUOR_FORWARD(int, X509_STORE_CTX_set_default, (X509_STORE_CTX * a0, const char * a1), (a0, a1))
QUOR_FORWARD(struct stack_st_X509_OBJECT *, X509_STORE_get0_objects, (const X509_STORE * a0), (a0))
QUOR_FORWARD(int, X509_VERIFY_PARAM_set1, (X509_VERIFY_PARAM * a0, const X509_VERIFY_PARAM * a1), (a0, a1))
QUOR_FORWARD(int, X509_VERIFY_PARAM_set1_host, (X509_VERIFY_PARAM * a0, const char * a1, size_t a2), (a0, a1, a2))
QUOR_FORWARD(int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * a0, const char * a1), (a0, a1))
QUOR_FORWARD(void, X509_VERIFY_PARAM_set_hostflags, (X509_VERIFY_PARAM * a0, unsigned int a1), (a0, a1))
QUOR_FORWARD(int, X509_check_purpose, (X509 * a0, int a1, int a2), (a0, a1, a2))
QUOR_FORWARD(const char *, X509_get_default_cert_dir_env, (), ())
QUOR_FORWARD(const char *, X509_get_default_cert_file_env, (), ())
QUOR_FORWARD(int, X509_verify_cert, (X509_STORE_CTX * a0), (a0))
QUOR_FORWARD(const EVP_MD *, EVP_md5, (), ())
QUOR_FORWARD(const EVP_MD *, EVP_sha1, (), ())
QUOR_FORWARD(const EVP_MD *, EVP_sha256, (), ())
QUOR_FORWARD(int, EVP_Digest, (const void * a0, size_t a1, unsigned char * a2, unsigned int * a3, const EVP_MD * a4, ENGINE * a5), (a0, a1, a2, a3, a4, a5))
QUOR_FORWARD(unsigned char *, HMAC, (const EVP_MD * a0, const void * a1, int a2, const unsigned char * a3, size_t a4, unsigned char * a5, unsigned int * a6), (a0, a1, a2, a3, a4, a5, a6))
QUOR_FORWARD(int, PKCS5_PBKDF2_HMAC, (const char * a0, int a1, const unsigned char * a2, int a3, int a4, const EVP_MD * a5, int a6, unsigned char * a7), (a0, a1, a2, a3, a4, a5, a6, a7))

#undef QUOR_FORWARD
