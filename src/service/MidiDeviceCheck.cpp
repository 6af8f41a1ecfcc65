/*
 * Polls the MIDI input and output name lists, at most once per eleven calls unless forced. It
 * passes a list to its target only when that list's names differ from the ones last seen.
 */
#include "service/MidiDeviceCheck.h"

#include "common/Diag.h"

#include <algorithm>
#include <exception>

namespace orvanet {

// Order does not matter: {"a","b"} and {"b","a"} count as the same names.
bool SameNames(const tNameList& a, const tNameList& b) {
  if (a.size() != b.size()) return false;
  auto contains = [](const tNameList& list, const std::string& name) {
    return std::find(list.begin(), list.end(), name) != list.end();
  };
  return std::all_of(a.begin(), a.end(), [&](auto& n) { return contains(b, n); }) &&
         std::all_of(b.begin(), b.end(), [&](auto& n) { return contains(a, n); });
}

TMidiDeviceCheck::TMidiDeviceCheck(tSource source, tTarget target)
    : fSource(std::move(source)), fTarget(std::move(target)) {
  // The starting lists are taken without calling the target, so the first check reports only
  // changes since construction.
  if (fSource.inputs) fCurrentPhysicalMidiIn = fSource.inputs();
  if (fSource.outputs) fCurrentPhysicalMidiOut = fSource.outputs();
}

void TMidiDeviceCheck::CheckMidiDevices(bool force) {
  // Calls made while fTicks is 0 to 9 only count up, so the check runs on the eleventh call after
  // the last one. Setting 10 makes it run now.
  if (force) fTicks = 10;
  if (fTicks <= 9) {
    ++fTicks;
    return;
  }
  try {
    auto check = [](const std::function<tNameList()>& source, tNameList& current,
                    const std::function<void(const tNameList&)>& changed) {
      if (!source) return;
      tNameList now = source();
      if (SameNames(now, current)) return;
      current = std::move(now);
      if (changed) changed(current);
    };
    check(fSource.inputs, fCurrentPhysicalMidiIn, fTarget.inputsChanged);
    check(fSource.outputs, fCurrentPhysicalMidiOut, fTarget.outputsChanged);
  } catch (const std::exception& e) {
    DebugOutput(std::string("OrvanetSvc: exception in CheckMidiDevices: ") + e.what());
  } catch (...) {
    DebugOutput("OrvanetSvc: exception in CheckMidiDevices: unknown exception");
  }
  fTicks = 0;
}

} // namespace orvanet
