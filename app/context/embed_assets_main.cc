// korvane-embed-assets: a build step, not part of the shipped program. Writes
// the C++ source that carries the page's files (brotli-compressed) and the
// window icon into the program, and the hash source of the page's script,
// so that nothing about the page is computed or read from disk at run time.
//
//   korvane-embed-assets OUT.cc --icon FILE --script PATH
//                        --file PATH FILE [--file PATH FILE]...
// PATH is the request path a file is served under; --script names the one
// whose SHA-256 the content security policy allows.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Input {
  std::string path;
  std::string file;
};

bool read_file(const std::string& name, std::string& out) {
  std::ifstream in(name, std::ios::binary);
  if (!in) return false;
  std::ostringstream bytes;
  bytes << in.rdbuf();
  out = bytes.str();
  return static_cast<bool>(in) || in.eof();
}

bool compress(const std::string& raw, std::string& out) {
  size_t size = BrotliEncoderMaxCompressedSize(raw.size());
  if (size == 0) size = raw.size() + 1024;
  out.resize(size);
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             raw.size(), reinterpret_cast<const uint8_t*>(raw.data()), &size,
                             reinterpret_cast<uint8_t*>(out.data()))) {
    return false;
  }
  out.resize(size);
  return true;
}

std::string hash_source(const std::string& raw) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(raw.data(), raw.size(), digest, &length, EVP_sha256(), nullptr);
  std::string text(4 * ((length + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), digest,
                                      static_cast<int>(length));
  text.resize(static_cast<size_t>(written));
  return "'sha256-" + text + "'";
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
  out << "const uint8_t " << name << "[] = {";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) out << "\n ";
    out << ' ' << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ',';
  }
  // An empty file still needs one element to be a valid array.
  if (bytes.empty()) out << " 0";
  out << "\n};\n";
}

// The request path as a C++ string literal; paths are plain ASCII.
std::string literal(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

int usage() {
  std::cerr << "usage: korvane-embed-assets OUT.cc --icon FILE --script PATH "
               "--file PATH FILE [--file PATH FILE]...\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  const std::string output = argv[1];
  std::string icon_file;
  std::string script_path;
  std::vector<Input> inputs;
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--icon" && i + 1 < argc) {
      icon_file = argv[++i];
    } else if (arg == "--script" && i + 1 < argc) {
      script_path = argv[++i];
    } else if (arg == "--file" && i + 2 < argc) {
      inputs.push_back({argv[i + 1], argv[i + 2]});
      i += 2;
    } else {
      return usage();
    }
  }
  if (icon_file.empty() || script_path.empty() || inputs.empty()) return usage();

  std::ostringstream out;
  out << "// Written by korvane-embed-assets when the program is built; do not edit.\n"
         "#include \"app/context/embedded_data.h\"\n\n"
         "namespace korvane::context::embedded {\nnamespace {\n";
  std::string script_hash;
  std::vector<size_t> packed_sizes;
  for (size_t i = 0; i < inputs.size(); ++i) {
    std::string raw;
    std::string packed;
    if (!read_file(inputs[i].file, raw)) {
      std::cerr << "korvane-embed-assets: cannot read " << inputs[i].file << "\n";
      return 1;
    }
    if (!compress(raw, packed)) {
      std::cerr << "korvane-embed-assets: cannot compress " << inputs[i].file << "\n";
      return 1;
    }
    if (inputs[i].path == script_path) script_hash = hash_source(raw);
    packed_sizes.push_back(packed.size());
    write_bytes(out, "file_" + std::to_string(i), packed);
  }
  if (script_hash.empty()) {
    std::cerr << "korvane-embed-assets: the script " << script_path << " is not among the files\n";
    return 1;
  }
  std::string icon;
  if (!read_file(icon_file, icon)) {
    std::cerr << "korvane-embed-assets: cannot read " << icon_file << "\n";
    return 1;
  }
  write_bytes(out, "icon", icon);
  out << "const File table[] = {\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    out << "  {" << literal(inputs[i].path) << ", {file_" << i << ", " << packed_sizes[i] << "}},\n";
  }
  out << "};\n}  // namespace\n\n"
         "const std::span<const File> files{table};\n"
         "const std::string_view script_hash = "
      << literal(script_hash)
      << ";\n"
         "const std::span<const uint8_t> window_icon{icon, "
      << icon.size() << "};\n\n}  // namespace korvane::context::embedded\n";

  // Written beside and renamed, so that an interrupted build leaves no half file.
  const std::string temporary = output + ".tmp";
  {
    std::ofstream file(temporary, std::ios::binary | std::ios::trunc);
    file << out.str();
    if (!file.flush()) {
      std::cerr << "korvane-embed-assets: cannot write " << temporary << "\n";
      return 1;
    }
  }
  if (std::rename(temporary.c_str(), output.c_str()) != 0) {
    std::cerr << "korvane-embed-assets: cannot write " << output << "\n";
    return 1;
  }
  return 0;
}
