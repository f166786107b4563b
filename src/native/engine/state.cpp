#include "lumora/engine/memory.hpp"
#include <stdexcept>
#include <string>

#include "lumora/engine/types.hpp"

namespace lumora::engine {

int qubit_count(std::size_t size) {
  if (size == 0 || (size & (size - 1)) != 0)
    throw std::invalid_argument("state size " + std::to_string(size) +
                                " is not a power of two");
  int n = 0;
  while ((std::size_t{1} << n) != size) ++n;
  if (n > kMaxQubits) throw std::invalid_argument("state has too many qubits");
  return n;
}

StateVector basis_state(int n_qubits, std::uint64_t index) {
  if (n_qubits < 0 || n_qubits > kMaxQubits)
    throw std::invalid_argument("qubit count " + std::to_string(n_qubits) + " not in [0, " +
                                std::to_string(kMaxQubits) + "]");
  const std::uint64_t dim = std::uint64_t{1} << n_qubits;
  if (index >= dim)
    throw std::out_of_range("basis index " + std::to_string(index) + " out of range for " +
                            std::to_string(n_qubits) + " qubits");
  check_state_memory(n_qubits);
  StateVector s(dim);
  s[index] = 1.0;
  return s;
}

StateVector zero_state(int n_qubits) { return basis_state(n_qubits, 0); }

}  // namespace lumora::engine
