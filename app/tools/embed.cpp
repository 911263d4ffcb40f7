// Build-time generator.
//
//   ledora-embed assets OUT.cpp FILE...
//       compresses each page file with brotli into the asset table and
//       records the SHA-256 digests of the page's scripts for the policy.
//   ledora-embed text OUT.cpp NAMESPACE FUNCTION FILE...
//       embeds the text files, one after the other, as
//       `std::string_view FUNCTION()`.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

namespace {

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "ledora-embed: cannot read " << path << "\n";
        std::exit(1);
    }
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string base_name(const std::string& path) {
    auto slash = path.find_last_of('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string compress(const std::string& data) {
    std::vector<uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
    size_t out_size = out.size();
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                               reinterpret_cast<const uint8_t*>(data.data()), &out_size, out.data())) {
        std::cerr << "ledora-embed: brotli failed\n";
        std::exit(1);
    }
    return std::string(reinterpret_cast<const char*>(out.data()), out_size);
}

std::string sha256_base64(const std::string& data) {
    std::array<unsigned char, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
    std::array<unsigned char, 64> b64{};
    int n = EVP_EncodeBlock(b64.data(), digest.data(), static_cast<int>(len));
    return std::string(reinterpret_cast<const char*>(b64.data()), static_cast<size_t>(n));
}

void write_bytes(std::ostream& out, const std::string& name, const std::string& bytes) {
    out << "alignas(16) const unsigned char " << name << "[] = {";
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i % 24 == 0) out << "\n";
        out << static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << ",";
    }
    out << "0};\n";
}

void write_if_changed(const std::string& path, const std::string& text) {
    {
        std::ifstream in(path, std::ios::binary);
        if (in) {
            std::ostringstream s;
            s << in.rdbuf();
            if (s.str() == text) return;
        }
    }
    std::ofstream out(path, std::ios::binary);
    out << text;
    if (!out) {
        std::cerr << "ledora-embed: cannot write " << path << "\n";
        std::exit(1);
    }
}

int assets(int argc, char** argv) {
    std::ostringstream out;
    out << "// Generated at build time by ledora-embed; do not edit.\n"
        << "#include \"shell/asset_table.h\"\n\nnamespace ledora::shell {\nnamespace {\n";
    struct Entry { std::string path; std::string var; size_t size; };
    std::vector<Entry> entries;
    std::vector<std::pair<std::string, std::string>> digests;  // name, digest
    for (int i = 3; i < argc; ++i) {
        std::string file = argv[i];
        std::string content = read_file(file);
        std::string name = base_name(file);
        std::string var = "asset_" + std::to_string(entries.size());
        write_bytes(out, var, compress(content));
        entries.push_back({"/" + name, var, content.size()});
        if (name.size() > 3 && name.compare(name.size() - 3, 3, ".js") == 0)
            digests.emplace_back(name, "'sha256-" + sha256_base64(content) + "'");
    }
    out << "const EmbeddedAsset table[] = {\n";
    for (auto& e : entries)
        out << "    {\"" << e.path << "\", {" << e.var << ", sizeof " << e.var << " - 1}, " << e.size << "},\n";
    out << "};\n";
    // The policy lists the script digests in a fixed order.
    const char* order[] = {"assistant.js", "app.js", "workspace.js", "hardware.js"};
    out << "const std::string_view digests[] = {\n";
    for (const char* want : order) {
        bool found = false;
        for (auto& [name, digest] : digests)
            if (name == want) {
                out << "    \"" << digest << "\",\n";
                found = true;
            }
        if (!found) {
            std::cerr << "ledora-embed: script " << want << " missing\n";
            return 1;
        }
    }
    out << "};\n}  // namespace\n\n"
        << "std::span<const EmbeddedAsset> embedded_assets() { return table; }\n"
        << "std::span<const std::string_view> embedded_script_digests() { return digests; }\n"
        << "}  // namespace ledora::shell\n";
    write_if_changed(argv[2], out.str());
    return 0;
}

int text(int argc, char** argv) {
    if (argc < 6) {
        std::cerr << "usage: ledora-embed text OUT.cpp NAMESPACE FUNCTION FILE...\n";
        return 2;
    }
    std::string content;
    for (int i = 5; i < argc; ++i) {
        std::string part = read_file(argv[i]);
        content += part;
        // Several text files are kept apart by a line break; one file (an
        // icon, say) is embedded byte for byte.
        if (argc > 6 && !part.empty() && part.back() != '\n') content += '\n';
    }
    std::ostringstream out;
    out << "// Generated at build time by ledora-embed from " << (argc - 5) << " file(s); do not edit.\n"
        << "#include <string_view>\n\nnamespace " << argv[3] << " {\nnamespace {\n";
    write_bytes(out, "bytes", content);
    out << "}  // namespace\n\nstd::string_view " << argv[4] << "() {\n"
        << "    return {reinterpret_cast<const char*>(bytes), sizeof bytes - 1};\n}\n}\n";
    write_if_changed(argv[2], out.str());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 2 ? argv[1] : "";
    if (mode == "assets") return assets(argc, argv);
    if (mode == "text") return text(argc, argv);
    std::cerr << "usage: ledora-embed assets OUT.cpp FILE... | text OUT.cpp NAMESPACE FUNCTION FILE...\n";
    return 2;
}
