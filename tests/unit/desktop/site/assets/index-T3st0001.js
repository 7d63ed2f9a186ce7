const root = document.getElementById("root");
root.textContent = "Vocarra test page \u2014 \"quoted\" and ??= question marks";
export {};
