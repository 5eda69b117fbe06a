#include "support/tls.h"

#include <sched.h>
#include <sys/mount.h>

#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <stdexcept>

namespace ostrel::test {

namespace {

void private_mount_namespace() {
  static bool private_mounts = false;
  if (private_mounts) return;
  if (unshare(CLONE_NEWNS) != 0)
    throw std::runtime_error(std::string("unshare(CLONE_NEWNS): ") + std::strerror(errno));
  // Without this, the bind mounts would propagate to the machine.
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    throw std::runtime_error(std::string("making / private: ") + std::strerror(errno));
  private_mounts = true;
}

}  // namespace

void trust_ca_in_this_process(const std::string& pem_path) {
  private_mount_namespace();
  // Replace rather than stack: a mount stacked on the previous one would make
  // the previous PEM file a mount point, which then cannot be deleted.
  static bool mounted = false;
  if (mounted && umount2(SYSTEM_CA_BUNDLE, MNT_DETACH) != 0)
    throw std::runtime_error(std::string("unmounting the previous CA: ") + std::strerror(errno));
  mounted = false;
  if (mount(pem_path.c_str(), SYSTEM_CA_BUNDLE, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind-mounting " + pem_path + " over " + SYSTEM_CA_BUNDLE + ": " +
                             std::strerror(errno));
  mounted = true;
}

void trust_ca_directory_in_this_process(const std::string& pem_path, const std::string& dir) {
  private_mount_namespace();
  std::unique_ptr<FILE, decltype(&fclose)> in(fopen(pem_path.c_str(), "r"), fclose);
  if (!in) throw std::runtime_error("cannot read " + pem_path);
  std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_X509(in.get(), nullptr, nullptr, nullptr), X509_free);
  if (!cert) throw std::runtime_error(pem_path + " holds no certificate");
  std::filesystem::create_directories(dir);
  // The bundle lives in the directory: the machine's own stays in the copy.
  std::filesystem::copy_file(SYSTEM_CA_BUNDLE, dir + "/ca-certificates.crt",
                             std::filesystem::copy_options::overwrite_existing);
  std::filesystem::copy_file(pem_path, dir + "/" + fmt::format("{:08x}.0", X509_subject_name_hash(cert.get())),
                             std::filesystem::copy_options::overwrite_existing);
  if (mount(dir.c_str(), SYSTEM_CA_DIRECTORY, nullptr, MS_BIND, nullptr) != 0)
    throw std::runtime_error("bind-mounting " + dir + " over " + SYSTEM_CA_DIRECTORY + ": " + std::strerror(errno));
}

}  // namespace ostrel::test
