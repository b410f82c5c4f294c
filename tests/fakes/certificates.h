// Certificates made for a test: a fresh P-256 key and a self-signed certificate, as PEM files.
//
//   fakes::makeCertificate("palisor-test", dir + "/cert.pem", dir + "/key.pem");
#pragma once

#include <string>

namespace palisor::fakes {

// Writes a self-signed certificate for `commonName` (valid from an hour ago for a day) and its
// private key; a failure is a test failure.
void makeCertificate(const std::string& commonName, const std::string& certFile, const std::string& keyFile);

}  // namespace palisor::fakes
