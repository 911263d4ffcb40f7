'use strict';
// The counter's devices as the page knows them. A barcode scanner is a
// keyboard wedge that types into the focused field and ends each code with
// Enter; receipts print through the web view's print dialog; no cash drawer
// is driven until an integration has been configured and certified.
(function () {
  function printReceipt() {
    const bridge = window.ledoraBridge;
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('Printer could not be opened.');
    return bridge.invoke('print_receipt');
  }

  async function openCashDrawer() {
    throw new Error('No cash drawer integration is configured.');
  }

  Object.defineProperty(window, 'ledoraHardware', {
    value: Object.freeze({
      barcodeScanner: Object.freeze({ transport: 'HID_KEYBOARD', terminator: 'Enter' }),
      receiptPrinter: Object.freeze({ transport: 'WINDOWS_PRINT_DIALOG', print: printReceipt }),
      cashDrawer: Object.freeze({ available: false, open: openCashDrawer }),
    }),
    enumerable: true,
  });
})();
