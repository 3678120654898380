// Keeps the object library non-empty until its first sources land.
namespace { [[maybe_unused]] int placeholder_packers; }
