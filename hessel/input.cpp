#include "hessel/input.h"

namespace hessel {
namespace {

constexpr std::string_view kUnknown = "Unknown";

}  // namespace

#define NAME(E, m) \
  case E::m:       \
    return #m

std::string_view ToString(PointerEventType v) {
  switch (v) {
    NAME(PointerEventType, PointerDown);
    NAME(PointerEventType, PointerUp);
    NAME(PointerEventType, PointerMove);
    NAME(PointerEventType, PointerEnter);
    NAME(PointerEventType, PointerLeave);
    NAME(PointerEventType, PointerCancel);
  }
  return kUnknown;
}

std::string_view ToString(PointerType v) {
  switch (v) {
    NAME(PointerType, Mouse);
    NAME(PointerType, Touch);
    NAME(PointerType, Pen);
  }
  return kUnknown;
}

std::string_view ToString(Button v) {
  switch (v) {
    NAME(Button, None);
    NAME(Button, Left);
    NAME(Button, Middle);
    NAME(Button, Right);
    NAME(Button, X1);
    NAME(Button, X2);
    NAME(Button, Eraser);
  }
  return kUnknown;
}

std::string_view ToString(ScrollDeltaMode v) {
  switch (v) {
    NAME(ScrollDeltaMode, Pixel);
    NAME(ScrollDeltaMode, Line);
    NAME(ScrollDeltaMode, Page);
  }
  return kUnknown;
}

std::string_view ToString(PinchType v) {
  switch (v) {
    NAME(PinchType, None);
    NAME(PinchType, Horizontal);
    NAME(PinchType, Vertical);
    NAME(PinchType, Proportional);
  }
  return kUnknown;
}

std::string_view ToString(HitTestResult v) {
  switch (v) {
    NAME(HitTestResult, Client);
    NAME(HitTestResult, Caption);
    NAME(HitTestResult, Close);
    NAME(HitTestResult, Maximize);
    NAME(HitTestResult, Minimize);
    NAME(HitTestResult, ResizeN);
    NAME(HitTestResult, ResizeS);
    NAME(HitTestResult, ResizeW);
    NAME(HitTestResult, ResizeE);
    NAME(HitTestResult, ResizeNW);
    NAME(HitTestResult, ResizeNE);
    NAME(HitTestResult, ResizeSW);
    NAME(HitTestResult, ResizeSE);
  }
  return kUnknown;
}

#undef NAME

}  // namespace hessel
