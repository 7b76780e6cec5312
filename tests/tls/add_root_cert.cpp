// Adds a PEM certificate to the CurrentUser\ROOT store, so that the test's
// own Wine prefix trusts the private CA the TLS tests make:
//
//   add_root_cert CA.pem
#include <windows.h>

#include <wincrypt.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: add_root_cert CA.pem\n");
        return 2;
    }
    std::ifstream file(argv[1], std::ios::binary);
    const std::string pem{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    DWORD size = 0;
    // This first call has no output buffer and asks for the decoded size; length 0 means that the
    // text ends at its NUL. Text without a PEM header fails here.
    if (!CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, nullptr, &size, nullptr,
                              nullptr)) {
        std::fprintf(stderr, "not a PEM certificate: %lu\n", GetLastError());
        return 1;
    }
    std::vector<BYTE> der(size);
    // Decodes into the buffer of that size; `size` then holds the number of bytes written and
    // bounds the certificate below.
    CryptStringToBinaryA(pem.c_str(), 0, CRYPT_STRING_BASE64HEADER, der.data(), &size, nullptr,
                         nullptr);
    PCCERT_CONTEXT certificate =
        CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), size);
    HCERTSTORE store =
        CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
    if (!certificate || !store) {
        std::fprintf(stderr, "cannot open the certificate or the store: %lu\n", GetLastError());
        return 1;
    }
    // An existing copy of the certificate is replaced, so a repeated run does not fail on the
    // duplicate.
    const BOOL added = CertAddCertificateContextToStore(store, certificate,
                                                        CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
    // Read before the two cleanup calls, which can change the thread's last error.
    const DWORD error = GetLastError();
    CertFreeCertificateContext(certificate);
    CertCloseStore(store, 0);
    if (!added) {
        std::fprintf(stderr, "CertAddCertificateContextToStore failed: %lu\n", error);
        return 1;
    }
    return 0;
}
