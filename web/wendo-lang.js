placeholder wendo-lang.js
