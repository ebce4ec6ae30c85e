/*
 * Supplies the calculators' defaults: a history limit is ignored and reported as false.
 */
#include "phonalis/calculator.hpp"

namespace phonalis {

BS1770Calculator::~BS1770Calculator() = default;

bool BS1770Calculator::setMaxHistory(std::size_t /*ms*/) {
    return false;
}

}  // namespace phonalis
